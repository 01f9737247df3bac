#!/usr/bin/env python3
"""A container password remembered through the real host: a person at a virtual display types
into the host's password dialog and ticks "remember". The password lands in the host's own
session, so the System "cache" switch rules it: with the cache off the next signature asks
again, with it on the next one signs without a dialog. The host scans its modules once.
Usage: container_password_process_test.py BIN_DIR"""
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
if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
    print("container passwords through the host: skipped (no Xvfb/xdotool)")
    sys.exit(0)
WORK = tempfile.mkdtemp()
ENV = dict(os.environ, HOME=os.path.join(WORK, "home"),
           ORVALEN_WINCRYPT_ROOT=os.path.join(WORK, "wincrypt"))
for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "OPENSSL_CONF", "DISPLAY", "WAYLAND_DISPLAY",
             "QT_QPA_PLATFORM", "ORVALEN_RUTOKEN_LIBRARY", "ORVALEN_JACARTA_LIBRARY",
             "ORVALEN_ESMART_LIBRARY"):
    ENV.pop(name, None)
os.makedirs(ENV["HOME"])
PROVIDER = crypto_host.CP256
# Latin letters only: xdotool types other letters by remapping a key code on the fly, which a
# busy X client can read with the old mapping, so a typed Cyrillic password is not reliable.
PASSWORD = "Parol-42"
OPENSSL_CONF = crypto_host.gost_openssl_conf(WORK)
OSSL = dict(ENV, OPENSSL_CONF=OPENSSL_CONF)


def run(*command, env=ENV, data=None):
    return subprocess.run(command, env=env, check=True, capture_output=True, input=data)


def admin(*arguments, data=None):
    run(os.path.join(BIN, "wincrypt-admin"), *arguments, data=data)


key, pem = os.path.join(WORK, "signer.key"), os.path.join(WORK, "signer.pem")
run("openssl", "genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key,
    env=OSSL)
run("openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=Container signer",
    "-md_gost12_256", "-days", "30", "-set_serial", "0x3C4D5E",
    "-addext", "keyUsage=critical,digitalSignature", "-out", pem, env=OSSL)
admin("add-provider", "--name", PROVIDER, "--type", "80", "--key", "gost2012_256",
      "--version", "5.0")
admin("create-container", "--provider", PROVIDER, "--name", "locked", "--key-file", key,
      "--password-stdin", data=(PASSWORD + "\n").encode())
admin("add-certificate", "--store", "my", "--certificate", pem, "--provider", PROVIDER,
      "--container", "locked")
admin("add-certificate", "--store", "root", "--certificate", pem)
der = run("openssl", "x509", "-in", pem, "-outform", "DER", env=OSSL).stdout
document = "Документ под паролем контейнера\n".encode() * 30


def cache(ident, on):
    switch = message(ident, "cache", "true" if on else "false")
    switch["module"]["type"] = "system"
    return switch


def sign(ident):
    return message(ident, "signature", {
        "files": [{"id": "a", "content": base64.b64encode(document).decode(),
                   "contentEncoding": "base64"}],
        "certificate": {"content": base64.b64encode(der).decode(), "contentEncoding": "base64"},
        "type": "detached"})


def exchange(messages):
    """The replies by id and the host's log of one conversation."""
    return crypto_host.exchange(BIN, WORK, ENV, messages, with_log=True)


def verified(reply):
    assert reply["code"] == "0", reply
    result = json.loads(reply["method"]["result"])
    signature = base64.b64decode(result[0]["content"])
    paths = {name: os.path.join(WORK, name) for name in ("signature.p7s", "document.txt")}
    with open(paths["signature.p7s"], "wb") as out:
        out.write(signature)
    with open(paths["document.txt"], "wb") as out:
        out.write(document)
    check = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                            paths["signature.p7s"], "-content", paths["document.txt"],
                            "-CAfile", pem, "-out", os.devnull], env=OSSL, capture_output=True)
    assert check.returncode == 0, check.stderr.decode(errors="replace")


# Tick "remember" (the box follows the empty password field), go back, type, confirm.
REMEMBERED = ["key:Tab", "key:space", "key:shift+Tab", PASSWORD, "key:Return"]
xvfb = crypto_host.virtual_display(ENV)
try:
    # The last action list answers a dialog that must not come: it would cancel s4.
    typist = crypto_host.pin_typist(ENV, [REMEMBERED, ["key:Escape"], REMEMBERED,
                                          ["key:Escape"]])
    replies, log = exchange([cache("off", False), sign("s1"), sign("s2"), cache("on", True),
                             sign("s3"), sign("s4")])
    answered = typist.finish()
finally:
    xvfb.terminate()
    xvfb.wait()
assert replies["off"]["code"] == "0" and replies["on"]["code"] == "0", replies
verified(replies["s1"])
# Cache off: the ticked password was not kept, the dialog asked again and Escape cancelled.
assert replies["s2"]["code"] == "20003", replies["s2"]
verified(replies["s3"])
# Cache on: the remembered password opened the container, no dialog came.
verified(replies["s4"])
assert answered == 3, answered
scans = [line for line in log.splitlines() if "find entries in:" in line]
assert len(scans) == 1, scans
assert PASSWORD not in log
print("container passwords through the host: ok")
shutil.rmtree(WORK, ignore_errors=True)
