#!/usr/bin/env python3
"""A token's certificate store through the real host: the certificates listing of a soft
token's store, adding a certificate to it and deleting one from it, the PIN typed into the
host's dialog on a virtual display; pkcs11-tool reads the token independently.
Usage: token_store_process_test.py BIN_DIR"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

import crypto_host
from crypto_host import message

BIN = sys.argv[1]
WORK = tempfile.mkdtemp()
ENV = dict(os.environ, HOME=os.path.join(WORK, "home"),
           ORVALEN_SOFTTOKEN_ROOT=os.path.join(WORK, "softtoken"),
           ORVALEN_SOFTTOKEN_TRACE=os.path.join(WORK, "trace"),
           ORVALEN_WINCRYPT_ROOT=os.path.join(WORK, "wincrypt"),
           ORVALEN_REGISTRY_ROOT=os.path.join(WORK, "registry"))
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    ENV.pop(name, None)
for folder in ("HOME", "ORVALEN_WINCRYPT_ROOT", "ORVALEN_REGISTRY_ROOT"):
    os.makedirs(ENV[folder])
RUTOKEN = crypto_host.soft_rutoken(BIN, WORK, ENV)
SO_PIN, USER_PIN = "87654321", "12345678"
STORE = "Rutoken ECP 0A0B0C01"
OPENSSL_CONF = crypto_host.gost_openssl_conf(WORK)
OSSL = dict(ENV, OPENSSL_CONF=OPENSSL_CONF)


def run(*command, data=None, env=ENV):
    return subprocess.run(command, env=env, check=True, capture_output=True, input=data)


def admin(*arguments, pins=""):
    run(os.path.join(BIN, "softtoken-admin"), *arguments, data=pins.encode())


def issue(name, serial):
    """A GOST 2012-256 key and its self-signed certificate: key file, PEM file, DER."""
    key, pem = os.path.join(WORK, name + ".key"), os.path.join(WORK, name + ".pem")
    run("openssl", "genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out",
        key, env=OSSL)
    run("openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=" + name,
        "-md_gost12_256", "-days", "30", "-set_serial", serial, "-addext",
        "keyUsage=critical,digitalSignature", "-out", pem, env=OSSL)
    return key, pem, run("openssl", "x509", "-in", pem, "-outform", "DER", env=OSSL).stdout


def encoded(der):
    return {"content": base64.b64encode(der).decode(), "contentEncoding": "base64"}


def exchange(*messages):
    return crypto_host.exchange(BIN, WORK, ENV, list(messages))


def ok(reply):
    assert reply["code"] == "0", reply
    return reply["method"]["result"]


def on_token():
    """The subjects of the certificate objects pkcs11-tool lists."""
    listing = run("pkcs11-tool", "--module", RUTOKEN, "--list-objects", "--type",
                  "cert", env=crypto_host.loading_env(ENV, RUTOKEN)).stdout.decode()
    return sorted(line.split("DN:", 1)[1].strip() for line in listing.splitlines()
                  if line.strip().startswith("subject:"))


def logins():
    with open(ENV["ORVALEN_SOFTTOKEN_TRACE"]) as trace:
        return sum(1 for line in trace if " C_Login " in line)


admin("init-token", "--slot", "0", "--model", "Rutoken ECP", "--label", "store",
      "--serial", "0A0B0C01", pins=SO_PIN + "\n" + USER_PIN + "\n")
signer_key, signer_pem, signer = issue("Store signer", "0x80A0B1")
_, spare_pem, spare = issue("Store spare", "0x42")
admin("import-key", "--slot", "0", "--key", signer_key, "--id", "signer", pins=USER_PIN + "\n")
admin("import-cert", "--slot", "0", "--cert", signer_pem, "--id", "signer")
admin("import-cert", "--slot", "0", "--cert", spare_pem)

# The store lists the token's certificates; without a display nobody can give the PIN, so
# a deletion is cancelled before any login and the certificate stays.
replies = exchange(message("list", "certificates", {"store": STORE}),
                   message("headless", "deleteCertificate",
                           {"certificate": encoded(spare), "store": STORE}))
listed = ok(replies["list"])
assert "Store signer" in listed and "Store spare" in listed, listed
assert replies["headless"]["code"] == "20003", replies["headless"]
assert logins() == 0
assert on_token() == ["CN=Store signer", "CN=Store spare"], on_token()

# The README's bundled requests list this token and its store's certificates.
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples",
                        "requests")
bundled = []
for name in ("tokens.json", "token-certificates.json"):
    with open(os.path.join(EXAMPLES, name), encoding="utf-8") as request:
        bundled.append(json.load(request))
replies = exchange(*bundled)
assert [token["store"] for token in json.loads(ok(replies["example-tokens"]))] == [STORE], \
    replies["example-tokens"]
listed = json.loads(ok(replies["example-token-certificates"]))
subjects = sorted(entry["subject"] for entry in listed)
assert subjects == ["2.5.4.3=Store signer", "2.5.4.3=Store spare"], listed

xvfb = crypto_host.virtual_display(ENV)
if xvfb is None:
    print("token store through the host: ok (no Xvfb/xdotool: PIN entry skipped)")
    shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0)
try:
    # Deleting with the PIN typed: "true", the object is gone, the listing follows; a second
    # deletion finds nothing (30019) and asks no PIN.
    typist = crypto_host.pin_typist(ENV, [[USER_PIN, "key:Return"]])
    replies = exchange(message("delete", "deleteCertificate",
                               {"certificate": encoded(spare), "store": STORE}),
                       message("after-delete", "certificates", {"store": STORE}),
                       message("delete-again", "deleteCertificate",
                               {"certificate": encoded(spare), "store": STORE}))
    typist.finish()
    assert ok(replies["delete"]) == "true", replies["delete"]
    assert on_token() == ["CN=Store signer"], on_token()
    after = ok(replies["after-delete"])
    assert "Store spare" not in after and "Store signer" in after, after
    assert replies["delete-again"]["code"] == "30019", replies["delete-again"]
    assert logins() == 1

    # Adding it back without a container: written once, listed again.
    typist = crypto_host.pin_typist(ENV, [[USER_PIN, "key:Return"]])
    replies = exchange(message("add", "addCertificate",
                               {"certificate": encoded(spare), "store": STORE}),
                       message("after-add", "certificates", {"store": STORE}))
    typist.finish()
    assert replies["add"]["code"] == "0", replies["add"]
    assert on_token() == ["CN=Store signer", "CN=Store spare"], on_token()
    assert "Store spare" in ok(replies["after-add"]), replies["after-add"]
    with open(ENV["ORVALEN_SOFTTOKEN_TRACE"]) as trace:
        created = [line for line in trace if " C_CreateObject " in line]
    assert len(created) == 1 and created[0].rstrip().endswith("rv=0x0"), created
finally:
    xvfb.terminate()
    xvfb.wait()
print("token store through the host: ok")
shutil.rmtree(WORK, ignore_errors=True)
