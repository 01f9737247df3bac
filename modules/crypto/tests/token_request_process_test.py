#!/usr/bin/env python3
"""A certificate's life on a token through the real host: a request whose key pair is made on
a soft token, the certificate the fixture CA issues from it, its installation beside its key
through csr.db, the tokens listing, a signature with it and its deletion; the PIN is typed
into the host's dialog on a virtual display. Refused requests leave no new key.
Usage: token_request_process_test.py BIN_DIR FIXTURE_SCRIPT"""
import base64
import glob
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

import crypto_host
from crypto_host import message

SOURCE_BIN, MAKE_FIXTURES = sys.argv[1:3]
WORK = tempfile.mkdtemp()
BIN = crypto_host.private_bin(SOURCE_BIN, os.path.join(WORK, "bin"), ["softtoken-admin"])
FIX = os.path.join(WORK, "fixtures")
subprocess.run(["bash", MAKE_FIXTURES, FIX], check=True, stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL)
ENV = dict(os.environ, HOME=os.path.join(WORK, "home"),
           ORVALEN_SOFTTOKEN_ROOT=os.path.join(WORK, "softtoken"),
           ORVALEN_SOFTTOKEN_TRACE=os.path.join(WORK, "trace"),
           ORVALEN_SOFTTOKEN_INJECT=os.path.join(WORK, "inject"),
           ORVALEN_WINCRYPT_ROOT=os.path.join(WORK, "wincrypt"),
           ORVALEN_REGISTRY_ROOT=os.path.join(WORK, "registry"))
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "OPENSSL_CONF"):
    ENV.pop(name, None)
for folder in ("HOME", "ORVALEN_WINCRYPT_ROOT", "ORVALEN_REGISTRY_ROOT"):
    os.makedirs(ENV[folder])
open(ENV["ORVALEN_SOFTTOKEN_INJECT"], "w").close()
RUTOKEN = crypto_host.soft_rutoken(BIN, WORK, ENV)
SO_PIN, USER_PIN = "87654321", "12345678"
TOKEN = "Rutoken ECP 0A0B0C01"
OTHER = "Rutoken ECP 0A0B0C02"
OSSL = dict(ENV, OPENSSL_CONF=os.path.join(FIX, "openssl.cnf"))
DB = os.path.join(BIN, "csr.db")


def run(*command, data=None, env=ENV, check=True):
    return subprocess.run(command, env=env, check=check, capture_output=True, input=data)


def admin(*arguments, pins=""):
    run(os.path.join(BIN, "softtoken-admin"), *arguments, data=pins.encode())


def exchange(*messages):
    return crypto_host.exchange(BIN, WORK, ENV, list(messages))


def ok(reply):
    assert reply["code"] == "0", reply
    return reply["method"]["result"]


def objects(kind):
    """The labels-or-ids pkcs11-tool lists for one object type of slot 0, after a login."""
    listing = run("pkcs11-tool", "--module", RUTOKEN, "--slot-index", "0", "--login", "--pin",
                  USER_PIN, "--list-objects", "--type", kind,
                  env=crypto_host.loading_env(ENV, RUTOKEN)).stdout.decode()
    return [line.split(":", 1)[1].strip() for line in listing.splitlines()
            if line.strip().startswith("ID:")]


def keys():
    return sorted(objects("pubkey")), sorted(objects("privkey"))


def request(ident, **changes):
    data = {"subject": "CN=Token User;C=RU", "provider": TOKEN,
            "keyUsage": "digitalSignature;nonRepudiation",
            "publicKeyAlgorithmParamSet": "1.2.643.7.1.2.1.1.1"}
    data.update(changes)
    return message(ident, "certificateRequest", data)


def encoded(der):
    return {"content": base64.b64encode(der).decode(), "contentEncoding": "base64"}


admin("init-token", "--slot", "0", "--model", "Rutoken ECP", "--label", "requests",
      "--serial", "0A0B0C01", pins=SO_PIN + "\n" + USER_PIN + "\n")
admin("init-token", "--slot", "1", "--model", "Rutoken ECP", "--label", "other",
      "--serial", "0A0B0C02", pins=SO_PIN + "\n" + USER_PIN + "\n")
empty = keys()

# Without a display nobody can give the PIN: the request is cancelled and makes no key.
replies = exchange(request("headless"))
assert replies["headless"]["code"] == "20003", replies["headless"]
assert keys() == empty
assert not os.path.exists(DB) or not sqlite3.connect(DB).execute(
    "SELECT name FROM sqlite_master WHERE name = 'csrData'").fetchall()

xvfb = crypto_host.virtual_display(ENV)
if xvfb is None:
    print("token certificate requests through the host: ok (no Xvfb/xdotool: PIN entry skipped)")
    shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0)


def typed(count, *messages):
    return crypto_host.pin_typed(BIN, WORK, ENV, USER_PIN, count, messages)


try:
    # The request: a key pair on the token under the container's id, the request signed with
    # it, and a csr.db row naming the token and the container.
    replies = typed(1, request("request", exportable="true"))
    response = json.loads(ok(replies["request"]))
    container = response["container"]["path"]
    assert response["exportable"] == "false", response
    public_ids, private_ids = keys()
    assert len(public_ids) == 1 and public_ids == private_ids, (public_ids, private_ids)
    request_der = os.path.join(WORK, "request.der")
    with open(request_der, "wb") as out:
        out.write(base64.b64decode(response["request"]["content"]))
    verified = run("openssl", "req", "-inform", "DER", "-in", request_der, "-verify", "-noout",
                   env=OSSL)
    assert b"verify OK" in verified.stdout + verified.stderr, verified
    token_public = os.path.join(WORK, "token-public.pem")
    admin("export-public", "--slot", "0", "--id", container, "--out", token_public)
    in_request = run("openssl", "req", "-inform", "DER", "-in", request_der, "-noout",
                     "-pubkey", env=OSSL).stdout
    assert run("openssl", "pkey", "-pubin", "-outform", "DER", data=in_request, env=OSSL).stdout \
        == run("openssl", "pkey", "-pubin", "-in", token_public, "-outform", "DER",
               env=OSSL).stdout
    rows = sqlite3.connect(DB).execute(
        "SELECT providerType, providerName, container FROM csrData").fetchall()
    assert rows == [(0, TOKEN, container)], rows

    # The CA issues the certificate; it goes beside its key through the csr.db row.
    issued = os.path.join(WORK, "issued.der")
    run("openssl", "x509", "-req", "-inform", "DER", "-in", request_der, "-CA",
        os.path.join(FIX, "ca.pem"), "-CAkey", os.path.join(FIX, "ca.key"), "-set_serial",
        "4343", "-days", "30", "-copy_extensions", "copy", "-outform", "DER", "-out", issued,
        env=OSSL)
    certificate = encoded(open(issued, "rb").read())
    replies = typed(1, message("add", "addCertificate", {"certificate": certificate,
                                                         "store": TOKEN, "container": "auto"}),
                    message("tokens", "tokens", {"store": TOKEN}))
    assert ok(replies["add"]) == container, replies["add"]
    # Beside its key: the certificate object carries the key pair's id.
    assert objects("cert") == public_ids, (objects("cert"), public_ids)
    listed = json.dumps(ok(replies["tokens"]), ensure_ascii=False)
    assert "Token User" in listed and container in listed, listed

    # Signing with it on the token; openssl checks the signature against the CA.
    document = base64.b64encode("Документ на токене\n".encode() * 20).decode()
    replies = typed(1, message("sign", "signature", {
        "files": [{"id": "a", "content": document, "contentEncoding": "base64"}],
        "certificate": certificate, "provider": TOKEN, "type": "detached"}))
    result = ok(replies["sign"])
    if isinstance(result, str):
        result = json.loads(result)
    signed = result["signatures"][0] if isinstance(result, dict) else result[0]
    with open(os.path.join(WORK, "signature.p7s"), "wb") as out:
        out.write(base64.b64decode(signed["content"]))
    with open(os.path.join(WORK, "document.txt"), "wb") as out:
        out.write(base64.b64decode(document))
    run("openssl", "cms", "-verify", "-inform", "DER", "-in",
        os.path.join(WORK, "signature.p7s"), "-content", os.path.join(WORK, "document.txt"),
        "-binary", "-CAfile", os.path.join(FIX, "ca.pem"), "-out", os.devnull, env=OSSL)

    # Refusals: the certificate once more (30031), another token's store (30035), with no
    # PIN asked.
    replies = exchange(
        message("again", "addCertificate", {"certificate": certificate, "store": TOKEN,
                                            "container": "auto"}),
        message("elsewhere", "addCertificate", {"certificate": certificate, "store": OTHER,
                                                "container": "auto"}))
    assert replies["again"]["code"] == "30031", replies["again"]
    assert replies["elsewhere"]["code"] == "30035", replies["elsewhere"]

    # Deleting: "true", and the object is gone from the token; the keys stay.
    replies = typed(1, message("delete", "deleteCertificate", {"certificate": certificate,
                                                               "store": TOKEN}))
    assert ok(replies["delete"]) == "true", replies["delete"]
    assert objects("cert") == [], objects("cert")
    made = keys()

    # Requests refused after the login leave no new key: an unknown parameter set, a policy
    # that is no OID, an unknown identification kind, a subject OpenSSL refuses (reported as
    # bad request values), a signature the token refuses after the keys were made.
    cases = [("paramset", {"publicKeyAlgorithmParamSet": "1.2.643.2.2.19"}, "30008"),
             ("policy", {"certificatePolicies": "1.2abc.3"}, "30041"),
             ("kind", {"identificationKind": "x"}, "30024"),
             ("subject", {"subject": "noSuchName=x"}, "30041")]
    replies = typed(len(cases), *[request(ident, **changes) for ident, changes, _ in cases])
    for ident, _, code in cases:
        assert replies[ident]["code"] == code, (ident, replies[ident])
    assert keys() == made
    with open(ENV["ORVALEN_SOFTTOKEN_INJECT"], "w") as inject:
        inject.write("* C_Sign 0x6 1\n")
    replies = typed(1, request("refused-sign"))
    # The token's own result, and the new pair taken away again.
    assert replies["refused-sign"]["code"] == "40006", replies["refused-sign"]
    assert keys() == made
    assert sqlite3.connect(DB).execute("SELECT COUNT(*) FROM csrData").fetchone() == (1,)
    trace = open(ENV["ORVALEN_SOFTTOKEN_TRACE"]).read()
    assert " C_DestroyObject " in trace
finally:
    xvfb.terminate()
    xvfb.wait()
print("token certificate requests through the host: ok")
shutil.rmtree(WORK, ignore_errors=True)
