#!/usr/bin/env python3
"""Container and store files that the host cannot trust, through the real host. A container
whose private key file is another container's (its public key file still the certificate's)
answers 30001 for a signature and for installing the certificate beside the key, and nothing
is written; with its own key back it signs, and openssl verifies. A key, public key, store
certificate, property or provider list file that is a FIFO, the device /dev/zero (where the
test may make one), a folder, a link to a FIFO or a file larger than its kind answers the
request's error at once; the host then answers an echo and ends on SIGTERM.
Usage: container_files_process_test.py BIN_DIR FIXTURE_SCRIPT"""
import base64
import glob
import hashlib
import json
import os
import shutil
import signal
import sys
import time

import crypto_host
from crypto_host import failed, message, ok, snapshot

BIN, MAKE_FIXTURES = sys.argv[1:3]
host = crypto_host.Host(BIN, MAKE_FIXTURES)
ROOT = host.env["ORVALEN_WINCRYPT_ROOT"]
DOCUMENT = "Документ\n".encode() * 20
CERTIFICATE = host.certificate("gost256")


def container_file(container, name):
    [found] = glob.glob(os.path.join(ROOT, "containers", "*", container, name))
    return found


def sign(ident):
    return message(ident, "signature", {
        "files": [dict(crypto_host.inline(DOCUMENT), id=ident)], "certificate": CERTIFICATE,
        "type": "detached"})


def verifies(reply):
    signature, document = host.path("signature.p7s"), host.path("document.txt")
    with open(signature, "wb") as out:
        out.write(base64.b64decode(json.loads(ok(reply))[0]["content"]))
    with open(document, "wb") as out:
        out.write(DOCUMENT)
    result = host.run("openssl", "cms", "-verify", "-inform", "DER", "-in", signature,
                      "-content", document, "-binary", "-CAfile", host.fixture("ca.pem"),
                      "-out", os.devnull, check=False)
    assert result.returncode == 0, result.stderr.decode(errors="replace")


def install(ident):
    return message(ident, "addCertificate", {"certificate": CERTIFICATE, "store": "my",
                                             "container": "gost256box"})


# Another container's private key where gost256box keeps its own; its public key stays.
host.admin("create-container", "--provider", crypto_host.CP256, "--name", "otherbox")
own_key = container_file("gost256box", "exchange.key")
kept = open(own_key, "rb").read()
shutil.copyfile(container_file("otherbox", "exchange.key"), own_key)
before = snapshot(ROOT)
replies = host.exchange([sign("swapped"), install("swapped-install")])
failed(replies["swapped"], 30001)
failed(replies["swapped-install"], 30001)
assert snapshot(ROOT) == before, "a request with another container's key wrote under the root"
with open(own_key, "wb") as out:
    out.write(kept)
verifies(host.exchange([sign("own")])["own"])
print("another container's key: 30001, nothing written; its own key signs")


def fifo(path, _):
    os.mkfifo(path, 0o600)
    return True


def linked_fifo(path, _):
    os.mkfifo(path + ".fifo", 0o600)
    os.symlink(path + ".fifo", path)
    return True


def device(path, _):
    try:
        os.mknod(path, 0o600 | 0o020000, os.makedev(1, 5))
    except PermissionError:
        return False
    return True


def folder(path, _):
    os.mkdir(path, 0o700)
    return True


def oversized(path, limit):
    with open(path, "wb") as out:
        out.truncate(limit + 1)
    return True


def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


FORMS = (("a FIFO", fifo), ("a link to a FIFO", linked_fifo), ("the device /dev/zero", device),
         ("a folder", folder), ("a file larger than its kind", oversized))

der = base64.b64decode(CERTIFICATE["content"])
store_name = hashlib.sha1(der).hexdigest().upper()
[store_folder] = glob.glob(os.path.join(ROOT, "stores", "my"))


def refuses_key(talk):
    return failed(talk.ask(sign("spoilt")), 30001)["code"]


LISTING = message("listing", "certificates", {"store": "my"})


def serials(reply):
    result = ok(reply)
    return {entry["serialNumber"] for entry in (json.loads(result) if isinstance(result, str)
                                                else result)}


LISTED = serials(host.exchange([LISTING])["listing"])
assert len(LISTED) >= 2, LISTED


def lists_without(talk):
    """The listing of "my" leaves that one certificate out and keeps the others."""
    reply = talk.ask(LISTING)
    listed = serials(reply)
    assert listed < LISTED and len(LISTED - listed) == 1, listed
    return reply["code"]


def refuses_providers(talk):
    reply = talk.ask(sign("spoilt"))
    assert reply["code"] != "0", reply
    return reply["code"]


FILES = (
    ("the private key", container_file("gost256box", "exchange.key"), 64 << 10, refuses_key),
    ("the public key", container_file("gost256box", "exchange.pub"), 64 << 10, refuses_key),
    ("the store's certificate", os.path.join(store_folder, store_name + ".cer"), 1 << 20,
     lists_without),
    ("the certificate's properties", os.path.join(store_folder, store_name + ".prop"), 1 << 20,
     lists_without),
    ("the provider list", os.path.join(ROOT, "providers.ini"), 1 << 20, refuses_providers),
)

echo = {"id": "echo", "module": {"type": "system", "version": "1.0.0.0"},
        "method": {"type": "echo", "data": "still here", "result": ""},
        "meta": {"format": {"type": "message", "version": "1.0.0.0"},
                 "content": {"type": "application/json", "charset": "utf8",
                             "transferEncoding": ""}}}

for what, path, limit, check in FILES:
    kept = open(path, "rb").read()
    for form, make in FORMS:
        os.remove(path)
        if make(path, limit):
            talk = crypto_host.Conversation(BIN, host.work, host.env)
            code = check(talk)
            assert talk.ask(echo)["code"] == "0", (what, form, talk.log())
            pid = talk.host_pid()
            os.kill(pid, signal.SIGTERM)
            # SIGTERM alone ends the host: it is gone (or a zombie for the client to reap)
            # while its input is still open.
            deadline = time.monotonic() + crypto_host.person.PERSON_DEADLINE
            while ended(pid) is False:
                assert time.monotonic() < deadline, ("SIGTERM did not end the host", what, form)
                time.sleep(0.01)
            talk.client.stdin.close()
            talk.client.wait(timeout=120)
            talk.client.stdout.close()
            talk.errors.close()
            print("%s as %s: code %s, then an echo, then SIGTERM ended the host"
                  % (what, form, code))
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        else:
            os.remove(path)
        if os.path.lexists(path + ".fifo"):
            os.remove(path + ".fifo")
        with open(path, "wb") as out:
            out.write(kept)
        os.chmod(path, 0o600)
    verifies(host.exchange([sign("restored")])["restored"])

shutil.rmtree(host.work)
print("ok")
