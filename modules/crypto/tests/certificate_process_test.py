#!/usr/bin/env python3
"""A certificate's life through the real host over the CryptoAPI stand-in: a request, a
certificate the fixture CA issues from it, its installation beside the key (found through
csr.db, then by search), signing with it, and its deletion.
Usage: certificate_process_test.py BIN_DIR FIXTURE_SCRIPT"""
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
BIN = crypto_host.private_bin(SOURCE_BIN, os.path.join(WORK, "bin"), ["wincrypt-admin"])
FIX = os.path.join(WORK, "fixtures")
subprocess.run(["bash", MAKE_FIXTURES, FIX], check=True, stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL)
ROOT = os.path.join(WORK, "wincrypt")
ENV = dict(os.environ, HOME=os.path.join(WORK, "home"), ORVALEN_WINCRYPT_ROOT=ROOT,
           OPENSSL_CONF=os.path.join(FIX, "openssl.cnf"))
# Nobody answers the host: without a display or a platform named it cancels its dialogs.
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    ENV.pop(name, None)
os.makedirs(ENV["HOME"])
CSP = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"
DB = os.path.join(BIN, "csr.db")


def run(*command, check=True, data=None):
    return subprocess.run(command, env=ENV, check=check, capture_output=True, input=data)


def admin(*arguments):
    return run(os.path.join(BIN, "wincrypt-admin"), *arguments).stdout.decode()


def exchange(*messages):
    return crypto_host.exchange(BIN, WORK, ENV, messages)


def ok(reply):
    assert reply["code"] == "0", reply
    return reply["method"]["result"]


def failed(reply, code):
    assert reply["code"] == str(code), (code, reply)


admin("add-provider", "--name", CSP, "--type", "80", "--key", "gost2012_256", "--version", "5.0")
admin("add-certificate", "--store", "root", "--certificate", os.path.join(FIX, "ca.pem"))

# The request, and the certificate the CA issues from it.
replies = exchange(message("request", "certificateRequest", {
    "subject": "CN=Installed User;C=RU", "provider": CSP,
    "keyUsage": "digitalSignature;nonRepudiation", "exportable": "true",
    "publicKeyAlgorithmParamSet": "1.2.643.2.2.35.1"}))
response = json.loads(ok(replies["request"]))
container = response["container"]["path"]
request_der = os.path.join(WORK, "request.der")
with open(request_der, "wb") as out:
    out.write(base64.b64decode(response["request"]["content"]))
issued = os.path.join(WORK, "issued.der")
run("openssl", "x509", "-req", "-inform", "DER", "-in", request_der, "-CA",
    os.path.join(FIX, "ca.pem"), "-CAkey", os.path.join(FIX, "ca.key"), "-set_serial", "4242",
    "-days", "30", "-copy_extensions", "copy", "-outform", "DER", "-out", issued)
certificate = {"content": base64.b64encode(open(issued, "rb").read()).decode(),
               "contentEncoding": "base64"}
document = base64.b64encode("Документ\n".encode() * 10).decode()

# Installed through csr.db's row; listed in "my" with its key; signing with it at once.
replies = exchange(
    message("add", "addCertificate", {"certificate": certificate, "store": "my",
                                      "container": "auto", "friendlyName": "Мой ключ"}),
    message("list", "certificates", {"store": "my"}),
    message("sign", "signature", {
        "files": [{"id": "a", "content": document, "contentEncoding": "base64"}],
        "certificate": certificate, "type": "detached"}),
    message("add-root", "addCertificate", {"certificate": certificate, "store": "Root",
                                           "container": "auto"}),
    message("add-garbage", "addCertificate", {"certificate": {"content": "AAAA",
                                                              "contentEncoding": "base64"},
                                              "store": "my", "container": "auto"}))
assert ok(replies["add"]) == container, (replies["add"], container)
rows = sqlite3.connect(DB).execute("SELECT container FROM csrData").fetchall()
assert rows == [(container,)], rows
listed = json.loads(ok(replies["list"]))
mine = [c for c in listed if "Installed User" in json.dumps(c, ensure_ascii=False)]
assert len(mine) == 1, listed
text = json.dumps(mine[0], ensure_ascii=False)
assert container in text and "Мой ключ" in text, text
assert mine[0].get("hasPrivateKey") in (True, "true"), mine[0]
signature = base64.b64decode(json.loads(ok(replies["sign"]))[0]["content"])
with open(os.path.join(WORK, "signature.p7s"), "wb") as out:
    out.write(signature)
with open(os.path.join(WORK, "document.txt"), "wb") as out:
    out.write(base64.b64decode(document))
run("openssl", "cms", "-verify", "-inform", "DER", "-in", os.path.join(WORK, "signature.p7s"),
    "-content", os.path.join(WORK, "document.txt"), "-binary", "-CAfile",
    os.path.join(FIX, "ca.pem"), "-out", "/dev/null")
failed(replies["add-root"], 30026)
assert replies["add-root"]["errorMessage"].endswith(": Root"), replies["add-root"]
assert replies["add-garbage"]["code"] != "0", replies["add-garbage"]

# Without csr.db the named container is found by search; a container holding another key
# and a name outside the stand-in's root are refused.
os.remove(DB)
admin("create-container", "--provider", CSP, "--name", "other-key")
replies = exchange(
    message("add-other", "addCertificate", {"certificate": certificate, "store": "my",
                                            "container": "other-key"}),
    message("add-path", "addCertificate", {"certificate": certificate, "store": "my",
                                           "container": "../../escape"}),
    message("add-again", "addCertificate", {"certificate": certificate, "store": "my",
                                            "container": container}))
failed(replies["add-other"], 30005)
assert replies["add-path"]["code"] != "0", replies["add-path"]
assert not os.path.exists(os.path.join(WORK, "escape"))
assert ok(replies["add-again"]) == container, replies["add-again"]
assert not os.path.exists(DB) or not sqlite3.connect(DB).execute(
    "SELECT name FROM sqlite_master WHERE name = 'csrData'").fetchall()

# Deleted from "my" once; the container keeps key and certificate.
replies = exchange(
    message("delete", "deleteCertificate", {"certificate": certificate, "store": "my"}),
    message("delete-again", "deleteCertificate", {"certificate": certificate, "store": "my"}),
    message("delete-root", "deleteCertificate", {"certificate": certificate, "store": "root"}),
    message("delete-no-store", "deleteCertificate", {"certificate": certificate}))
assert ok(replies["delete"]) == "true", replies["delete"]
failed(replies["delete-again"], 30019)
failed(replies["delete-root"], 30026)
assert replies["delete-no-store"]["code"] != "0", replies["delete-no-store"]
assert container in admin("list", "containers", "--provider", CSP)
folder = glob.glob(os.path.join(ROOT, "containers", "*", container))
assert len(folder) == 1, folder
assert os.path.exists(os.path.join(folder[0], "exchange.key"))
assert os.path.exists(os.path.join(folder[0], "exchange.cer"))
assert "Installed User" not in admin("list", "store", "--store", "my")
shutil.rmtree(WORK)
print("ok")
