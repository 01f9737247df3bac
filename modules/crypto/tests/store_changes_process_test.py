#!/usr/bin/env python3
"""A certificate store that other hosts change while one host reads it: host A adds a
certificate to "my" and deletes it again, over and over, while host B lists "my" and signs
with another certificate of it whose container nobody touches. Every listing of B holds the
certificates that stay, every signature of B passes `openssl cms -verify`, and every change
of A succeeds.
Usage: store_changes_process_test.py BIN_DIR MAKE_FIXTURES"""
import base64
import json
import os
import shutil
import subprocess
import sys
import threading

import crypto_host
from crypto_host import CP256, message

BIN, MAKE_FIXTURES = sys.argv[1], sys.argv[2]
ROUNDS = 300
HOST = crypto_host.Host(BIN, MAKE_FIXTURES)
WORK = HOST.work
ENV = HOST.env

# The certificate that comes and goes, with a container of its own (whose name begins with
# its provider family's, by which addCertificate finds the provider).
key, pem = HOST.path("coming.key"), HOST.path("coming.pem")
HOST.run("openssl", "genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key)
HOST.run("openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=coming and going",
         "-md_gost12_256", "-days", "30", "-set_serial", "0x7777", "-out", pem)
HOST.run("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key, "-out", HOST.path("coming.p8"))
HOST.admin("create-container", "--provider", CP256, "--name", "cp2coming", "--key-file",
           HOST.path("coming.p8"))
COMING = crypto_host.inline(HOST.run("openssl", "x509", "-in", pem, "-outform", "DER").stdout)
SIGNER = HOST.certificate("gost256")
DOCUMENT = "Документ, пока хранилище меняют\n".encode() * 20


def fresh_work(name):
    folder = HOST.path(name)
    os.makedirs(folder)
    return folder


changer = crypto_host.Conversation(BIN, fresh_work("changer"), ENV)
reader = crypto_host.Conversation(BIN, fresh_work("reader"), ENV)
stop = threading.Event()
changes = {"rounds": 0, "failures": []}


def change():
    """Host A: add, then delete, until the reader is done (at least once)."""
    try:
        changing()
    except Exception as error:  # the main thread judges it
        changes["failures"].append(repr(error))


def changing():
    number = 0
    while not stop.is_set() or number == 0:
        number += 1
        added = changer.ask(message("add%d" % number, "addCertificate", {
            "certificate": COMING, "store": "my", "container": "cp2coming"}))
        deleted = changer.ask(message("delete%d" % number, "deleteCertificate", {
            "certificate": COMING, "store": "my"}))
        if added["code"] != "0" or deleted["code"] != "0":
            changes["failures"].append((added, deleted))
        changes["rounds"] = number


# The certificates of "my" that stay.
STAYING = crypto_host.common_names(reader.ask(message("first", "certificates", {"store": "my"})))
assert len(STAYING) >= 2, STAYING
thread = threading.Thread(target=change)
thread.start()
wrong_listings, signatures = [], []
try:
    for number in range(ROUNDS):
        listed = reader.ask(message("list%d" % number, "certificates", {"store": "my"}))
        names = crypto_host.common_names(listed) if listed["code"] == "0" else None
        if names is None or not STAYING <= names or not names <= STAYING | {"coming and going"}:
            wrong_listings.append(listed)
        signed = reader.ask(message("sign%d" % number, "signature", {
            "files": [{"id": "a", "content": base64.b64encode(DOCUMENT).decode(),
                       "contentEncoding": "base64"}],
            "certificate": SIGNER, "type": "detached"}))
        signatures.append(signed)
finally:
    stop.set()
    thread.join()
    changer.close()
    reader.close()

assert not wrong_listings, (len(wrong_listings), wrong_listings[:3])
assert not changes["failures"], (len(changes["failures"]), changes["failures"][:3])
document = HOST.path("document.txt")
with open(document, "wb") as out:
    out.write(DOCUMENT)
bad = []
for number, signed in enumerate(signatures):
    if signed["code"] != "0":
        bad.append(signed)
        continue
    result = json.loads(signed["method"]["result"])
    path = HOST.path("signature%d.p7s" % number)
    with open(path, "wb") as out:
        out.write(base64.b64decode(result[0]["content"]))
    check = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", path,
                            "-content", document, "-CAfile", HOST.fixture("ca.pem"), "-out",
                            os.devnull], env=ENV, capture_output=True)
    if check.returncode != 0:
        bad.append(check.stderr.decode(errors="replace"))
assert not bad, (len(bad), bad[:3])
print("a store changed by other hosts: ok (%d reads and signatures, %d changes)"
      % (ROUNDS, changes["rounds"]))
shutil.rmtree(WORK, ignore_errors=True)
