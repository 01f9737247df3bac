#!/usr/bin/env python3
"""Tokens through the real host on a machine without CryptoAPI: soft-token copies stand in
for the Rutoken and JaCarta libraries, requests are sent by nmh-client, and the listings
must show the tokens (providers included) instead of failing for the missing CSPs.
Usage: token_process_test.py BIN_DIR"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

BIN = sys.argv[1]
WORK = tempfile.mkdtemp()
SOFT_ROOT = os.path.join(WORK, "softtoken")
ENV = dict(os.environ, HOME=os.path.join(WORK, "home"), ORVALEN_SOFTTOKEN_ROOT=SOFT_ROOT)
# No CryptoAPI root: the machine has no CSP at all. No display either: the host runs headless,
# so nothing (the ESMART driver question included) waits for a person.
for name in ("ORVALEN_WINCRYPT_ROOT", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    ENV.pop(name, None)
os.makedirs(ENV["HOME"])
SO_PIN, USER_PIN = "87654321", "12345678"


def run(*command, check=True, data=None):
    return subprocess.run(command, env=ENV, check=check, capture_output=True, input=data)


def admin(*arguments, pins=""):
    run(os.path.join(BIN, "softtoken-admin"), *arguments, data=pins.encode())


def vendor_copy(name, variable):
    path = os.path.join(WORK, name)
    shutil.copyfile(os.path.join(BIN, "libplugin_softtoken.so"), path)
    ENV[variable] = path


vendor_copy("librtpkcs11ecp.so", "ORVALEN_RUTOKEN_LIBRARY")
vendor_copy("libjcPKCS11-2.so", "ORVALEN_JACARTA_LIBRARY")
ENV["ORVALEN_ESMART_LIBRARY"] = os.path.join(WORK, "missing-esmart.so")
admin("init-token", "--slot", "0", "--model", "Rutoken ECP", "--label", "first",
      "--serial", "0A0B0C01", pins=SO_PIN + "\n" + USER_PIN + "\n")
admin("init-token", "--slot", "1", "--model", "JaCarta GOST 2.0", "--label", "second",
      "--serial", "4455", pins=SO_PIN + "\n" + USER_PIN + "\n")


def message(ident, method, data):
    meta = {"format": {"type": "message", "version": "1.0.0.0"},
            "content": {"type": "application/json", "charset": "utf8", "transferEncoding": ""}}
    return {"id": ident, "module": {"type": "crypto", "version": "1.0.0.0"},
            "method": {"type": method, "data": data if isinstance(data, str) else json.dumps(data),
                       "result": ""}, "meta": meta}


def exchange(messages):
    """Sends the messages to one host; answers the replies by id."""
    paths = []
    for index, item in enumerate(messages):
        path = os.path.join(WORK, "request%d.json" % index)
        with open(path, "w", encoding="utf-8") as out:
            json.dump(item, out)
        paths.append(path)
    result = run(os.path.join(BIN, "nmh-client"), "--host", os.path.join(BIN, "plugin"),
                 "--timeout", "120", *paths, check=False)
    replies = {}
    for line in result.stdout.decode("utf-8").splitlines():
        if line.startswith("{"):
            reply = json.loads(line)
            if reply.get("id"):
                replies[reply["id"]] = reply
    missing = [m["id"] for m in messages if m["id"] not in replies]
    assert not missing, (missing, result.stderr.decode(errors="replace"))
    return replies


def ok(reply):
    assert reply["code"] == "0", reply
    return json.loads(reply["method"]["result"])


replies = exchange([
    message("p1", "providers", ""),
    message("p2", "providers", {"fields": {"token": "true"}}),
    message("p3", "providers", {"fields": {"name": "jacarta"}}),
    message("t1", "tokens", {}),
])

ids = ["JaCarta GOST 2.0 4455", "Rutoken ECP 0A0B0C01"]
listed = ok(replies["p1"])
assert [p["name"] for p in listed] == ids, listed
for provider in listed:
    assert provider["type"] == "0" and provider["token"] == "true", provider
    assert provider["version"].startswith("hardware version: "), provider
assert ok(replies["p2"]) == listed, replies["p2"]
assert [p["name"] for p in ok(replies["p3"])] == ids[:1], replies["p3"]
assert [t["store"] for t in ok(replies["t1"])] == ids, replies["t1"]

# A GOST key and certificate on the Rutoken: with nobody to type the PIN a signature is
# cancelled at once, before any login, and the token keeps all its tries.
OPENSSL_CONF = os.path.join(WORK, "openssl.cnf")
with open(OPENSSL_CONF, "w") as conf:
    conf.write("openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
               "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
               "default_algorithms = ALL\n")
OSSL = dict(ENV, OPENSSL_CONF=OPENSSL_CONF)
key, pem = os.path.join(WORK, "gost.key"), os.path.join(WORK, "gost.pem")
subprocess.run(["openssl", "genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A",
                "-out", key], env=OSSL, check=True, capture_output=True)
subprocess.run(["openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=Token signer",
                "-md_gost12_256", "-days", "30", "-set_serial", "0x80A0B1",
                "-addext", "keyUsage=critical,digitalSignature", "-out", pem],
               env=OSSL, check=True, capture_output=True)
admin("import-key", "--slot", "0", "--key", key, "--id", "signer", pins=USER_PIN + "\n")
admin("import-cert", "--slot", "0", "--cert", pem, "--id", "signer")
der = subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER"], env=OSSL, check=True,
                     capture_output=True).stdout
before = run(os.path.join(BIN, "softtoken-admin"), "list").stdout
ENV["ORVALEN_SOFTTOKEN_TRACE"] = os.path.join(WORK, "trace")
# CryptoAPI present (it parses the request's certificate) but without any CSP.
ENV["ORVALEN_WINCRYPT_ROOT"] = os.path.join(WORK, "wincrypt")
os.makedirs(ENV["ORVALEN_WINCRYPT_ROOT"])
open(os.path.join(ENV["ORVALEN_WINCRYPT_ROOT"], "providers.ini"), "w").close()
document = base64.b64encode("Документ на токене\n".encode() * 50).decode()
replies = exchange([message("s1", "signature", {
    "files": [{"id": "a", "content": document, "contentEncoding": "base64"}],
    "certificate": {"content": base64.b64encode(der).decode(), "contentEncoding": "base64"},
    "provider": "Rutoken ECP 0A0B0C01", "type": "detached"})])
signed = replies["s1"]
assert signed["code"] == "20003", signed
trace = open(ENV["ORVALEN_SOFTTOKEN_TRACE"]).read()
assert " C_Login " not in trace, trace
assert run(os.path.join(BIN, "softtoken-admin"), "list").stdout == before
print("tokens through the host without CryptoAPI: ok")
shutil.rmtree(WORK, ignore_errors=True)
