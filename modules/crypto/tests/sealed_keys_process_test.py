#!/usr/bin/env python3
"""Keys of containers without a password through the real host: after certificateRequest and
after `wincrypt-admin create-container` (imported and generated keys), no file under the
CryptoAPI stand-in's root holds a key that `openssl pkey` opens without a password; the host
signs with each key and `openssl cms -verify` accepts the signatures. A container written in
clear, as older versions wrote it, still signs and is sealed when the host next writes it; a
sealed key whose user key is gone answers an error and changes nothing.
Usage: sealed_keys_process_test.py BIN_DIR FIXTURE_SCRIPT"""
import base64
import glob
import json
import os
import shutil
import sys
import tempfile

import crypto_host
from crypto_host import message, ok, snapshot

SOURCE_BIN, MAKE_FIXTURES = sys.argv[1:3]
BIN = crypto_host.private_bin(SOURCE_BIN, os.path.join(tempfile.mkdtemp(), "bin"),
                              ["wincrypt-admin"])
host = crypto_host.Host(BIN, MAKE_FIXTURES)
ROOT = host.env["ORVALEN_WINCRYPT_ROOT"]
USER_KEY = os.path.join(host.env["XDG_DATA_HOME"], "orvalen-plugin", "protection.key")
CP256 = crypto_host.CP256
document_bytes = "Документ\n".encode() * 20
document = host.path("document.txt")
with open(document, "wb") as out:
    out.write(document_bytes)


def write_private(path, data):
    """Writes a file only its owner may read, as the user's key is kept."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.fchmod(descriptor, 0o600)
    with open(descriptor, "wb") as out:
        out.write(data)


def clear_keys():
    """The files under the root that `openssl pkey` opens without a password (PEM or DER)."""
    opened = []
    for base, _, files in os.walk(ROOT):
        for name in files:
            path = os.path.join(base, name)
            for form in ("PEM", "DER"):
                if host.run("openssl", "pkey", "-inform", form, "-in", path, "-passin", "pass:",
                            "-noout", check=False).returncode == 0:
                    opened.append(path)
    return opened


def container_folder(name):
    found = glob.glob(os.path.join(ROOT, "containers", "*", name))
    assert len(found) == 1, (name, found)
    return found[0]


SERIALS = {"Requested User": "501", "Generated User": "502", "Legacy User": "503"}


def issue(name, request_der=None, public_key=None):
    """A certificate of the fixture CA for a request (DER), or for a bare public key (PEM)."""
    request = host.path(name + ".csr")
    if request_der is not None:
        with open(request, "wb") as out:
            out.write(request_der)
        form = ["-inform", "DER", "-copy_extensions", "copy"]
    else:
        # Any request carries the subject; the key comes from the container's public half.
        host.run("openssl", "req", "-new", "-key", host.fixture("ca.key"), "-subj",
                 "/CN=" + name, "-outform", "DER", "-out", request)
        extensions = host.path("signer.ext")
        with open(extensions, "w") as out:
            out.write("basicConstraints = CA:FALSE\n"
                      "keyUsage = critical, digitalSignature, nonRepudiation\n")
        form = ["-inform", "DER", "-force_pubkey", public_key, "-extfile", extensions]
    issued = host.path(name + ".der")
    host.run("openssl", "x509", "-req", *form, "-in", request, "-CA", host.fixture("ca.pem"),
             "-CAkey", host.fixture("ca.key"), "-set_serial", SERIALS[name],
             "-days", "30", "-outform", "DER", "-out", issued)
    return {"content": base64.b64encode(open(issued, "rb").read()).decode(),
            "contentEncoding": "base64"}


def sign(ident, certificate):
    return message(ident, "signature", {
        "files": [{"id": ident, "content": base64.b64encode(document_bytes).decode(),
                   "contentEncoding": "base64"}], "certificate": certificate, "type": "detached"})


def cms_verifies(reply):
    signature = host.path("signature.p7s")
    with open(signature, "wb") as out:
        out.write(base64.b64decode(json.loads(ok(reply))[0]["content"]))
    result = host.run("openssl", "cms", "-verify", "-inform", "DER", "-in", signature,
                      "-content", document, "-binary", "-CAfile", host.fixture("ca.pem"),
                      "-out", os.devnull, check=False)
    assert result.returncode == 0, result.stderr.decode(errors="replace")


# A key the host makes for a request, and one wincrypt-admin generates; the fixture signers'
# keys were imported by wincrypt-admin when the host was set up.
replies = host.exchange([message("request", "certificateRequest", {
    "subject": "CN=Requested User;C=RU", "provider": CP256,
    "keyUsage": "digitalSignature;nonRepudiation", "exportable": "true",
    "publicKeyAlgorithmParamSet": "1.2.643.2.2.35.1"})])
response = json.loads(ok(replies["request"]))
requested = response["container"]["path"]
host.admin("create-container", "--provider", CP256, "--name", "generatedbox")
assert clear_keys() == [], clear_keys()
assert os.path.exists(USER_KEY)

generated_public = host.path("generated.pub.pem")
host.run("openssl", "pkey", "-pubin", "-inform", "DER", "-in",
         os.path.join(container_folder("generatedbox"), "exchange.pub"), "-out", generated_public)
requested_certificate = issue("Requested User",
                              request_der=base64.b64decode(response["request"]["content"]))
generated_certificate = issue("Generated User", public_key=generated_public)
host.admin("add-certificate", "--store", "my", "--certificate", host.path("Generated User.der"),
           "--provider", CP256, "--container", "generatedbox")
replies = host.exchange([
    message("install", "addCertificate", {"certificate": requested_certificate, "store": "my",
                                          "container": requested}),
    sign("requested", requested_certificate),
    sign("generated", generated_certificate),
    sign("imported", host.certificate("gost256"))])
assert ok(replies["install"]) == requested, replies["install"]
for ident in ("requested", "generated", "imported"):
    cms_verifies(replies[ident])
assert clear_keys() == [], clear_keys()

# A container as older versions wrote it: its key in clear PKCS#8 PEM, 0600 in a 0700 folder.
legacy = os.path.join(os.path.dirname(container_folder("gost256box")), "legacybox")
os.mkdir(legacy, 0o700)
legacy_key = host.path("legacy.key")
host.run("openssl", "genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out",
         legacy_key)
for name, command in (("exchange.key", ["pkcs8", "-topk8", "-nocrypt", "-in", legacy_key]),
                      ("exchange.pub", ["pkey", "-in", legacy_key, "-pubout", "-outform", "DER"])):
    write_private(os.path.join(legacy, name), host.run("openssl", *command).stdout)
clear_pem = open(os.path.join(legacy, "exchange.key"), "rb").read()
assert clear_pem.startswith(b"-----BEGIN PRIVATE KEY-----"), clear_pem[:40]
legacy_public = host.path("legacy.pub.pem")
host.run("openssl", "pkey", "-in", legacy_key, "-pubout", "-out", legacy_public)
legacy_certificate = issue("Legacy User", public_key=legacy_public)
host.admin("add-certificate", "--store", "my", "--certificate", host.path("Legacy User.der"),
           "--provider", CP256, "--container", "legacybox")
before = snapshot(legacy)
replies = host.exchange([sign("legacy", legacy_certificate)])
cms_verifies(replies["legacy"])
assert snapshot(legacy) == before, "signing wrote into the container"
# Storing its certificate in the container is the host's next write: the key is sealed then.
replies = host.exchange([
    message("store", "addCertificate", {"certificate": legacy_certificate, "store": "my",
                                        "container": "legacybox"}),
    sign("legacy-sealed", legacy_certificate)])
assert ok(replies["store"]) == "legacybox", replies["store"]
assert os.path.exists(os.path.join(legacy, "exchange.cer"))
cms_verifies(replies["legacy-sealed"])
assert clear_keys() == [], clear_keys()

# Without the user key a sealed key opens nowhere: the host answers an error and writes
# nothing under the root; a user key of another kind is no better.
user_key = open(USER_KEY, "rb").read()
for spoil in ("missing", "another"):
    if spoil == "missing":
        os.remove(USER_KEY)
    else:
        write_private(USER_KEY, bytes(32))
    before = snapshot(ROOT)
    replies, log = crypto_host.exchange(BIN, host.work, host.env, [
        sign("spoilt", host.certificate("gost256")),
        sign("spoilt-legacy", legacy_certificate)], with_log=True)
    for ident in ("spoilt", "spoilt-legacy"):
        crypto_host.failed(replies[ident], 30001)
    # The log names the fault: the key set as stored is not valid.
    assert "Неправильный зарегистрированный набор ключей" in log, log
    assert snapshot(ROOT) == before, spoil
    if spoil == "missing":
        assert not os.path.exists(USER_KEY), "a user key was made by a request to sign"
write_private(USER_KEY, user_key)
replies = host.exchange([sign("restored", host.certificate("gost256"))])
cms_verifies(replies["restored"])

shutil.rmtree(host.work)
shutil.rmtree(os.path.dirname(BIN))
print("ok")
