#!/usr/bin/env python3
"""The real host whose data folder may not be written (a tmpfs of the test's own, remounted
read-only, as the kernel does after disk errors): used before, never used, and with the home's
cache and data folders read-only too. The host starts, says why in its log, answers an echo, a
listing, a signature returned as content (checked with `openssl cms -verify`) and a certificate
request (whose row in csr.db cannot be kept, which its log says), and answers a signature that
would be written on the mount with the write's error; the mount is left as it was.
Usage: read_only_data_folder_process_test.py BIN_DIR FIXTURE_SCRIPT"""
import atexit
import base64
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "modules", "crypto", "tests"))
import host_pipes  # noqa: E402
from host_pipes import read, request, run_host, write  # noqa: E402

host_pipes.in_private_mounts()
import crypto_host  # noqa: E402

BIN, MAKE_FIXTURES = sys.argv[1:3]
host = crypto_host.Host(BIN, MAKE_FIXTURES)
WORK = tempfile.mkdtemp()
atexit.register(shutil.rmtree, WORK, True)
DOCUMENT = "Документ, подписанный на папке только для чтения\n".encode()


def crypto(ident, method, data):
    return request(ident, "crypto", method, json.dumps(data))


REQUESTS = [
    request("echo", "system", "echo", "still answered"),
    crypto("listing", "certificates", {"store": "my"}),
    crypto("signature", "signature", {
        "files": [{"id": "document", "content": base64.b64encode(DOCUMENT).decode(),
                   "contentEncoding": "base64"}],
        "certificate": host.certificate("gost256"), "type": "attached"}),
    crypto("by-path", "signature", {
        "files": [{"id": "document", "path": "@DOCUMENT@"}],
        "certificate": host.certificate("gost256"), "type": "detached"}),
    crypto("csr", "certificateRequest", {
        "subject": "CN=Read Only;C=RU", "provider": crypto_host.CP256,
        "keyUsage": "digitalSignature", "exportable": "true",
        "publicKeyAlgorithmParamSet": "1.2.643.2.2.35.1"}),
]

PROGRAM = "orvalen-plugin"
bin_dir = host_pipes.private_bin(BIN, os.path.join(WORK, "bin"), PROGRAM)
for case in ("used", "unused", "home"):
    # The data folder ($XDG_DATA_HOME/OrvalenPluginData) and the user's own data folder beside
    # it, which could stand in for it, lie on the mount; the latter holds the key that the
    # CryptoAPI stand-in sealed the test's keys with.
    mount = os.path.join(WORK, case)
    host_pipes.mount_tmpfs(mount, "size=8m")
    env = host_pipes.headless(host.env)
    share = os.path.join(mount, "share")
    if case == "home":
        home = os.path.join(mount, "home")
        os.makedirs(home, mode=0o700)
        share = os.path.join(home, "share")
        env.update(HOME=home, XDG_CACHE_HOME=os.path.join(home, "cache"))
    env["XDG_DATA_HOME"] = share
    os.makedirs(os.path.join(share, "orvalen-plugin"), mode=0o700)
    os.makedirs(os.path.join(share, "OrvalenPluginData"), mode=0o700)
    key = os.path.join(host.env["XDG_DATA_HOME"], "orvalen-plugin", "protection.key")
    if os.path.exists(key):
        shutil.copy2(key, os.path.join(share, "orvalen-plugin", "protection.key"))
    if case != "unused":
        first = run_host(bin_dir, env, REQUESTS[:1], program=PROGRAM)
        assert first.reply("echo")["code"] == "0", first.text()
    document = os.path.join(mount, "document.txt")
    write(document, DOCUMENT)
    before = crypto_host.snapshot(mount)
    host_pipes.remount_read_only(mount)
    requests = json.loads(json.dumps(REQUESTS).replace("@DOCUMENT@", document))

    run = run_host(bin_dir, env, requests, program=PROGRAM)
    assert run.code == 0, (case, run.code, run.text())
    assert "may not be written" in run.text(), (case, run.text())
    assert run.reply("echo")["method"]["result"] == "still answered", case
    assert crypto_host.common_names(run.reply("listing")), (case, run.reply("listing"))
    signed = json.loads(crypto_host.ok(run.reply("signature")))
    write(os.path.join(WORK, case + ".p7s"), base64.b64decode(signed[0]["content"]))
    verified = host.run("openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                        os.path.join(WORK, case + ".p7s"), "-CAfile", host.fixture("ca.pem"),
                        "-out", os.path.join(WORK, case + ".out"), check=False)
    assert verified.returncode == 0, (case, verified.stderr)
    assert read(os.path.join(WORK, case + ".out")) == DOCUMENT, case
    # The request is made; only its row in csr.db is not kept, and the log says so.
    made = json.loads(crypto_host.ok(run.reply("csr")))
    assert made["request"]["content"], (case, made)
    assert "crypto: query.exec failed" in run.text(), (case, run.text())
    # A signature that would be written beside a document on the mount: the write's error.
    refused = crypto_host.failed(run.reply("by-path"), 20024)
    assert crypto_host.snapshot(mount) == before, case
    print("%s read-only data folder: started and answered; a signature by path there %s"
          % (case, refused["code"]))
