#!/usr/bin/env python3
"""What the real host reads is bounded. A time-stamp service whose valid reply is followed by
256 MiB of zero bytes (announced in its Content-Length, or sent up to the close) gets its
connection closed long before the padding has gone: the signature fails with 20014 and the
host's peak memory stays low, and the rest of the padding is held back by the connection's
flow control; without padding the stamp is taken and `openssl ts -verify`
accepts it. A document appended to while the host signs it gives 20021 with nothing written,
or a signature that holds at most its first 100 MiB. After each the next request is answered.
Usage: bounded_reads_process_test.py BIN_DIR FIXTURE_SCRIPT TSA_SERVER"""
import base64
import json
import os
import queue
import subprocess
import sys
import threading
import time

import crypto_host
from crypto_host import message

BIN, MAKE_FIXTURES, TSA_SERVER = sys.argv[1:4]
MIB = 1 << 20
PADDING = 256 * MIB
DOCUMENT_LIMIT = 100 * MIB
# The CMS around an attached document: the signer's certificate, attributes, lengths.
CMS_ALLOWANCE = MIB

host = crypto_host.Host(BIN, MAKE_FIXTURES)
gost = host.certificate("gost256")


def sanitized():
    linked = subprocess.run(["ldd", os.path.join(BIN, "plugin")], capture_output=True,
                            text=True).stdout
    return "libclang_rt" in linked or "libasan" in linked or "libtsan" in linked


def socket_buffer_maximum(sysctl, fallback):
    """The largest socket buffer the kernel gives one side, or `fallback`."""
    try:
        with open(sysctl) as values:
            return int(values.read().split()[2])
    except (OSError, IndexError, ValueError):
        return fallback


def flood_bound():
    """How much of a padding may leave the service once the host stopped reading: the host's
    limit, the kernel's buffers on both sides (counted twice, for the kernel's accounting) and
    the service's own piece of 1 MiB."""
    receive = socket_buffer_maximum("/proc/sys/net/ipv4/tcp_rmem", 6 * MIB)
    send = socket_buffer_maximum("/proc/sys/net/ipv4/tcp_wmem", 4 * MIB)
    return MIB + 2 * (receive + send) + 2 * MIB


def stamped(ident, url):
    return message(ident, "signature", {
        "files": [{"content": base64.b64encode(b"stamped document\n").decode(),
                   "contentEncoding": "base64"}],
        "type": "attached", "certificate": gost, "timestamp": {"tsaUrl": url, "require": "1"}})


def check_token(signature):
    """The signature's time-stamp token, checked with openssl ts -verify."""
    path = host.path("stamped.p7s")
    with open(path, "wb") as out:
        out.write(signature)
    lines = host.run("openssl", "asn1parse", "-inform", "DER", "-in",
                     path).stdout.decode().splitlines()
    [index] = [i for i, line in enumerate(lines) if "id-smime-aa-timeStampToken" in line]
    token = lines[index + 2]  # after the attribute's SET: the token's SEQUENCE
    offset = int(token.split(":")[0])
    size = int(token.split("hl=")[1].split()[0]) + int(token.split(" l=")[1].split()[0])
    token_path = host.path("token.der")
    with open(token_path, "wb") as out:
        out.write(signature[offset:offset + size])
    text = host.run("openssl", "ts", "-reply", "-token_in", "-in", token_path, "-token_out",
                    "-text").stdout.decode()
    imprint = text.split("Message data:")[1].split("Serial number")[0]
    digest = "".join(part.split(" - ")[1][:47].replace(" ", "").replace("-", "")
                     for part in imprint.strip().splitlines())
    check = host.run("openssl", "ts", "-verify", "-token_in", "-in", token_path, "-digest",
                     digest, "-CAfile", host.fixture("ca.pem"), "-untrusted",
                     host.fixture("tsa.pem"), check=False)
    assert check.returncode == 0 and b"Verification: OK" in check.stdout, check


# The time-stamp service's reports ("padding SENT of N"), read as they come.
tsa = subprocess.Popen([sys.executable, TSA_SERVER, host.fixtures, "0"], stdout=subprocess.PIPE,
                       env=host.env)
reports = queue.Queue()
conversation = None
try:
    tsa_url = "http://127.0.0.1:%d/tsp" % int(tsa.stdout.readline())
    threading.Thread(target=lambda: [reports.put(line.decode().split())
                                     for line in tsa.stdout], daemon=True).start()
    conversation = crypto_host.Conversation(BIN, host.work, host.env)

    reply = conversation.ask(stamped("plain", tsa_url))
    [signed] = json.loads(crypto_host.ok(reply))
    check_token(base64.b64decode(signed["content"]))
    before = conversation.peak_memory()

    for ident, query in (("announced", "?pad=%d" % PADDING),
                         ("unannounced", "?pad=%d&length=none" % PADDING)):
        started = time.monotonic()
        reply = conversation.ask(stamped(ident, tsa_url + query))
        elapsed = time.monotonic() - started
        crypto_host.failed(reply, 20014)
        # Refused by the bound on the reply, not by the exchange's 3 s limit: the time itself
        # is shown, not checked, as a loaded machine may take longer to sign.
        assert "the reply is larger than 1048576 bytes" in reply["errorMessage"], reply
        # The report comes once the service's connection has ended (a generous wait, only as
        # a safety net).
        _, sent, _, total = reports.get(timeout=120)
        assert int(total) == PADDING, (ident, sent, total)
        # The host reads no further than the limit: the rest of the padding is held back by
        # the connection's flow control, whatever the timing.
        assert int(sent) < flood_bound(), (ident, sent, flood_bound())
        peak = conversation.peak_memory()
        # The host's memory is the measure. The sanitizers' own allocator starts the host far
        # higher, so the absolute bound is for the plain build; the growth holds in every one.
        assert peak - before < 100 * MIB, (ident, before, peak)
        if not sanitized():
            assert peak < 150 * MIB, (ident, peak)
        print("%s padding: 20014 after %.1f s, %d of %d bytes taken, peak %d MiB"
              % (ident, elapsed, int(sent), PADDING, peak // MIB))

    reply = conversation.ask(stamped("after", tsa_url))
    [signed] = json.loads(crypto_host.ok(reply))
    check_token(base64.b64decode(signed["content"]))
finally:
    if conversation:
        conversation.close()
    tsa.kill()
    tsa.wait()
print("time-stamp replies bounded through the host: ok")


def reading_position(pid, path):
    """Where the host stands in its reading of `path`, or None while it has it not open."""
    folder = "/proc/%d/fd" % pid
    for fd in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, fd)) != path:
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as info:
                return int(info.readline().split()[1])
        except OSError:
            continue  # the descriptor closed meanwhile
    return None


def grow(path, pid, answered):
    """Appends to the document once the host has begun reading it, until the host has
    answered (or the document has reached twice the limit)."""
    while not answered.is_set():
        position = reading_position(pid, path)
        if position:
            break
        time.sleep(0.001)
    piece = b"g" * MIB
    with open(path, "ab") as out:
        while not answered.is_set() and out.tell() < 2 * DOCUMENT_LIMIT:
            out.write(piece)
            out.flush()


folder = host.path("growing")
os.mkdir(folder)
conversation = crypto_host.Conversation(BIN, host.work, host.env)
try:
    for ident, encoding, first in (("raw", None, b"d" * MIB),
                                   ("base64", "base64", base64.b64encode(b"d" * (3 * MIB // 4)))):
        document = os.path.join(folder, ident + ".txt")
        with open(document, "wb") as out:
            for _ in range(90):
                out.write(first)
        record = {"id": ident, "path": document}
        if encoding:
            record["contentEncoding"] = encoding
        answered = threading.Event()
        writer = threading.Thread(target=grow,
                                  args=(document, conversation.host_pid(), answered))
        writer.start()
        try:
            reply = conversation.ask(message(ident, "signature", {
                "files": [record], "type": "attached", "certificate": gost}))
        finally:
            answered.set()
            writer.join()
        signature = os.path.join(folder, ident + ".txt.p7s")
        if reply["code"] == "0":
            size = os.path.getsize(signature)
            assert size <= DOCUMENT_LIMIT + CMS_ALLOWANCE, (ident, size)
            os.remove(signature)
            outcome = "a signature of %d bytes" % size
        else:
            crypto_host.failed(reply, 20021)
            outcome = "20021"
        assert sorted(os.listdir(folder)) == [ident + ".txt"], os.listdir(folder)
        print("%s document grown to %d MiB while read: %s"
              % (ident, os.path.getsize(document) // MIB, outcome))
        os.remove(document)

    small = os.path.join(folder, "small.txt")
    with open(small, "wb") as out:
        out.write(b"small document\n")
    reply = conversation.ask(message("small", "signature", {
        "files": [{"path": small}], "type": "attached", "certificate": gost}))
    [signed] = json.loads(crypto_host.ok(reply))
    assert signed["path"] == small + ".p7s" and os.path.getsize(small + ".p7s") > 0, signed
finally:
    conversation.close()
print("growing documents bounded through the host: ok")
