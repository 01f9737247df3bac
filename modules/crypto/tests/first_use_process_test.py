#!/usr/bin/env python3
"""A new user's first use of the real host: a fresh home where nothing of CryptoAPI was ever
set up (no root folder, no CSP) and a soft-token copy as the Rutoken library. CryptoAPI is
present all the same, as on every Windows machine: `providers` lists the token,
certificateFields answers the fields of a certificate, and a detached signature with the
token's certificate (the PIN typed at the host's dialog on a virtual display) passes
`openssl cms -verify`.
Usage: first_use_process_test.py BIN_DIR"""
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
HOME = os.path.join(WORK, "home")
ENV = dict(os.environ, HOME=HOME, ORVALEN_SOFTTOKEN_ROOT=os.path.join(WORK, "softtoken"),
           ORVALEN_SOFTTOKEN_TRACE=os.path.join(WORK, "trace"),
           ORVALEN_REGISTRY_ROOT=os.path.join(WORK, "registry"))
# Nothing names the CryptoAPI root or another data folder: the host finds its own in HOME.
# No display yet: the listings run headless.
for name in ("ORVALEN_WINCRYPT_ROOT", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "OPENSSL_CONF",
             "ORVALEN_JACARTA_LIBRARY", "ORVALEN_ESMART_LIBRARY", "DISPLAY", "WAYLAND_DISPLAY",
             "QT_QPA_PLATFORM"):
    ENV.pop(name, None)
os.makedirs(HOME)
os.makedirs(ENV["ORVALEN_REGISTRY_ROOT"])
crypto_host.register_esmart_driver(ENV["ORVALEN_REGISTRY_ROOT"])
RUTOKEN = os.path.join(WORK, "librtpkcs11ecp.so")
shutil.copyfile(os.path.join(BIN, "libplugin_softtoken.so"), RUTOKEN)
ENV["ORVALEN_RUTOKEN_LIBRARY"] = RUTOKEN
WINCRYPT_ROOT = os.path.join(HOME, ".local", "share", "orvalen-wincrypt")
SO_PIN, USER_PIN = "87654321", "12345678"
TOKEN = "Rutoken ECP 0A0B0C01"


def run(*command, env=ENV, data=None):
    return subprocess.run(command, env=env, check=True, capture_output=True, input=data)


def admin(*arguments, pins=""):
    run(os.path.join(BIN, "softtoken-admin"), *arguments, data=pins.encode())


def ok(reply):
    assert reply["code"] == "0", reply
    return json.loads(reply["method"]["result"])


def exchange(messages):
    return crypto_host.exchange(BIN, WORK, ENV, messages)


admin("init-token", "--slot", "0", "--model", "Rutoken ECP", "--label", "first",
      "--serial", "0A0B0C01", pins=SO_PIN + "\n" + USER_PIN + "\n")
OPENSSL_CONF = crypto_host.gost_openssl_conf(WORK)
OSSL = dict(ENV, OPENSSL_CONF=OPENSSL_CONF)
key, pem = os.path.join(WORK, "signer.key"), os.path.join(WORK, "signer.pem")
run("openssl", "genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key,
    env=OSSL)
run("openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=First signer", "-md_gost12_256",
    "-days", "30", "-set_serial", "0x5A6B7C", "-addext", "keyUsage=critical,digitalSignature",
    "-out", pem, env=OSSL)
admin("import-key", "--slot", "0", "--key", key, "--id", "signer", pins=USER_PIN + "\n")
admin("import-cert", "--slot", "0", "--cert", pem, "--id", "signer")
der = run("openssl", "x509", "-in", pem, "-outform", "DER", env=OSSL).stdout
certificate = {"content": base64.b64encode(der).decode(), "contentEncoding": "base64"}
fingerprint = run("openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha1",
                  env=OSSL).stdout.decode().split("=")[1].strip().replace(":", "")
assert not os.path.exists(WINCRYPT_ROOT), WINCRYPT_ROOT

replies = exchange([
    message("p1", "providers", ""),
    message("f1", "certificateFields",
            {"certificate": certificate, "fields": ["thumbprint", "subject", "serialNumber"]}),
])
assert [p["name"] for p in ok(replies["p1"])] == [TOKEN], replies["p1"]
fields = ok(replies["f1"])
assert fields["thumbprint"] == fingerprint, (fields, fingerprint)
assert "First signer" in fields["subject"], fields
assert fields["serialNumber"].upper().endswith("5A6B7C"), fields
# The root folder was made on first use, private to the user, and no CSP was installed.
assert os.stat(WINCRYPT_ROOT).st_mode & 0o777 == 0o700, oct(os.stat(WINCRYPT_ROOT).st_mode)
assert not os.path.exists(os.path.join(WINCRYPT_ROOT, "providers.ini"))

xvfb = crypto_host.virtual_display(ENV)
if xvfb is None:
    print("first use through the host: ok (no Xvfb/xdotool: the signature is left out)")
    shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0)
document = "Первый документ нового пользователя\n".encode() * 40
try:
    typist = crypto_host.pin_typist(ENV, [[USER_PIN, "key:Return"]])
    reply = exchange([message("s1", "signature", {
        "files": [{"id": "a", "content": base64.b64encode(document).decode(),
                   "contentEncoding": "base64"}],
        "certificate": certificate, "provider": TOKEN, "type": "detached"})])["s1"]
    typist.finish()
finally:
    xvfb.terminate()
    xvfb.wait()
result = ok(reply)
signature = base64.b64decode(result["signatures"][0]["content"]
                             if isinstance(result, dict) else result[0]["content"])
paths = {name: os.path.join(WORK, name) for name in ("signature.p7s", "document.txt")}
with open(paths["signature.p7s"], "wb") as out:
    out.write(signature)
with open(paths["document.txt"], "wb") as out:
    out.write(document)
verified = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                           paths["signature.p7s"], "-content", paths["document.txt"], "-CAfile",
                           pem, "-out", os.devnull], env=OSSL, capture_output=True)
assert verified.returncode == 0, verified.stderr.decode(errors="replace")
assert b"Verification successful" in verified.stderr, verified.stderr
print("first use through the host: ok")
shutil.rmtree(WORK, ignore_errors=True)
