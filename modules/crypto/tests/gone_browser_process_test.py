#!/usr/bin/env python3
"""A browser that goes while the real host signs, driven over its pipes as a browser drives it:
both pipes closed while one large document is signed by path, and while a request of 20
documents is under way. The host stops inside the document, ends soon after the close (at
most a fifth of the time the whole signature takes here), commits nothing (an earlier
signature file stays as it was, no new file appears) and leaves no chunk-store folder. An
idle host whose pipes close ends at once too, and so does one whose chunked reply nobody reads.
Usage: gone_browser_process_test.py BIN_DIR FIXTURE_SCRIPT"""
import os
import shutil
import sys
import time

import crypto_host
from crypto_host import message

BIN, MAKE_FIXTURES = sys.argv[1:3]
# The share of the whole signing time within which a host whose browser has gone must end.
RATIO = 0.2
# How long the large document's signature should take here, and its bounds in bytes.
WANTED_SECONDS = 8
SMALLEST, LARGEST = 64 << 20, 2 << 30
PROBE_BYTES = 64 << 20

host = crypto_host.Host(BIN, MAKE_FIXTURES)
RUNTIME = host.path("runtime")
os.makedirs(RUNTIME, mode=0o700)
ENV = dict(host.env, XDG_RUNTIME_DIR=RUNTIME)


def write_document(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for _ in range(size >> 20):
            out.write(block)
        out.write(block[:size & ((1 << 20) - 1)])


def signing(ident, paths):
    return message(ident, "signature", {
        "files": [{"id": str(index), "path": path} for index, path in enumerate(paths)],
        "certificate": host.certificate("gost256"), "type": "detached"})


def state(folder):
    """Every entry of folder with its size and modification time, and the bytes of the
    signature files."""
    entries = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        info = os.stat(path)
        content = None
        if name.endswith(".sig"):
            with open(path, "rb") as entry:
                content = entry.read()
        entries[name] = (info.st_size, info.st_mtime_ns, content)
    return entries


def signed_whole(ident, paths):
    """Signs paths with a host that stays; the seconds it took."""
    live = crypto_host.LiveHost(BIN, host.work, ENV)
    started = time.monotonic()
    live.send(signing(ident, paths))
    live.wait_until(lambda: live.has(ident), "the reply to " + ident)
    took = time.monotonic() - started
    with live.lock:
        reply = next(frame for frame in live.messages if frame.get("id") == ident)
    assert reply["code"] == "0", reply
    live.close_pipes()
    assert live.wait(120) == 0, live.log()[-3000:]
    return took


def is_open(pid, path):
    """Whether the process pid has the file at path open now."""
    return path in crypto_host.open_paths(pid)


def bytes_read(pid):
    """How many bytes the process pid has read so far, by any call (the host reads documents
    at positions of its own, so a descriptor's offset does not tell)."""
    try:
        with open("/proc/%d/io" % pid) as io:
            for line in io:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_folders(pid):
    found = []
    for root, folders, _ in os.walk(RUNTIME):
        found += [os.path.join(root, name) for name in folders if name == str(pid)]
    return found


def gone_while_signing(case, paths, inside, bound):
    """Closes both pipes once inside(pid, bytes read before the request) says that the host
    reads inside a document; checks that the host ends within bound seconds and leaves the
    folder as it was."""
    folder = os.path.dirname(paths[0])
    before = state(folder)
    live = crypto_host.LiveHost(BIN, host.work, ENV, read=False)
    start = bytes_read(live.process.pid)
    live.send(signing(case, paths))
    live.wait_until(lambda: inside(live.process.pid, start), "the host to read inside a document")
    closed = time.monotonic()
    live.close_pipes()
    code = live.wait(bound + 120)
    took = time.monotonic() - closed
    assert code is not None, "%s: the host still runs\n%s" % (case, live.log()[-3000:])
    print("%s: the host ended %.2f s after the close (bound %.2f s)" % (case, took, bound))
    assert took <= bound, "%s: the host took %.2f s to end\n%s" % (case, took,
                                                                  live.log()[-3000:])
    assert code == 0, (case, code, live.log()[-3000:])
    log = live.log()
    assert "the browser has closed both pipes" in log, log[-3000:]
    assert state(folder) == before, (case, sorted(set(state(folder)) ^ set(before)))
    assert not process_folders(live.process.pid), process_folders(live.process.pid)


# How fast this machine signs: a probe document, then one large enough to take several
# seconds, signed whole once; its signature is the earlier one that must stay.
probe_folder = host.path("probe")
os.makedirs(probe_folder)
probe = os.path.join(probe_folder, "probe.bin")
write_document(probe, PROBE_BYTES)
rate = PROBE_BYTES / max(signed_whole("probe", [probe]), 0.05)
size = int(min(max(rate * WANTED_SECONDS, SMALLEST), LARGEST))
shutil.rmtree(probe_folder)

large_folder = host.path("large")
os.makedirs(large_folder)
large = os.path.join(large_folder, "large.bin")
write_document(large, size)
whole = signed_whole("whole", [large])
print("signing %d MiB by path takes %.2f s here" % (size >> 20, whole))
assert os.path.exists(large + ".sig")

# Both pipes closed while the host is inside the large document.
gone_while_signing(
    "inside one large document", [large],
    lambda pid, start: is_open(pid, large)
    and size // 20 < bytes_read(pid) - start < size // 2, RATIO * whole)

# Both pipes closed during a request of 20 documents, each a twentieth of the large one.
many_folder = host.path("many")
os.makedirs(many_folder)
many = []
for index in range(20):
    many.append(os.path.join(many_folder, "doc%02d.bin" % index))
    write_document(many[-1], max(size // 20, 1 << 20))
gone_while_signing(
    "during 20 documents", many,
    lambda pid, start: any(is_open(pid, path) for path in many[1:10]), RATIO * whole)

def ends_at_once(live, what):
    """Closes both pipes of live and checks that it ends soon and leaves no chunk-store
    folder."""
    closed = time.monotonic()
    live.close_pipes()
    assert live.wait(120) == 0, live.log()[-3000:]
    took = time.monotonic() - closed
    print("%s: the host ended %.2f s after the close" % (what, took))
    assert took <= RATIO * whole, took
    assert not process_folders(live.process.pid), process_folders(live.process.pid)


# Both pipes closed while a chunked reply is written that nobody reads.
live = crypto_host.LiveHost(BIN, host.work, ENV, read=False)
echo = message("chunked", "echo", "x" * (9 << 20))
echo["module"]["type"] = "system"
live.send(echo)
live.wait_until(lambda: "nmh: got response: id: chunked" in live.log(), "the echo's reply")
ends_at_once(live, "a chunked reply")

# An idle host whose browser goes ends at once.
ends_at_once(crypto_host.LiveHost(BIN, host.work, ENV, read=False), "idle")

print("gone_browser_process_test: all passed")
shutil.rmtree(host.work, ignore_errors=True)
