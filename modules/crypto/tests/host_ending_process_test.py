#!/usr/bin/env python3
"""The real host told to end while it works, driven over its pipes as a browser drives it.
SIGTERM, SIGINT, SIGHUP and SIGQUIT during a request that signs many documents by path: the
host ends, the folder holds the documents and, at most, complete signatures that openssl
checks, and the chunk store's folder of the process is gone. A host whose standard output
nobody reads ends on SIGTERM. With a person at a virtual display: SIGTERM, or both pipes
closed, while the container's password prompt waits ends the host, and nothing is signed.
Usage: host_ending_process_test.py BIN_DIR FIXTURE_SCRIPT"""
import os
import shutil
import signal
import stat
import sys
import time

import crypto_host
from crypto_host import message

BIN, MAKE_FIXTURES = sys.argv[1:3]
SANITIZED = "libclang_rt.asan" in crypto_host.linked_libraries(os.path.join(BIN, "plugin"))
# How soon an ended host must be gone. It ends in a fraction of a second (the time is
# printed); the bound leaves room for a machine busy with the whole suite, and more under the
# sanitizers, which slow its exit. A host that does not end is still running after it.
PROMPT = 30 if SANITIZED else 10
DOCUMENTS = 60
DOCUMENT_BYTES = 1024 * 1024
PASSWORD = "Parol-42"

host = crypto_host.Host(BIN, MAKE_FIXTURES)
# The chunk store lies in the private temporary folder, here one of the test's own.
RUNTIME = host.path("runtime")
os.makedirs(RUNTIME, mode=0o700)
ENV = dict(host.env, XDG_RUNTIME_DIR=RUNTIME)


def folder_of(name, count, size):
    """A fresh folder of count documents of size bytes; their paths."""
    folder = host.path(name)
    os.makedirs(folder)
    paths = []
    for index in range(count):
        path = os.path.join(folder, "doc%03d.bin" % index)
        with open(path, "wb") as out:
            out.write(os.urandom(64) * (size // 64))
        paths.append(path)
    return folder, paths


def signing(ident, paths, certificate):
    return message(ident, "signature", {
        "files": [{"id": str(index), "path": path} for index, path in enumerate(paths)],
        "certificate": certificate, "type": "detached"})


def snapshot(folder):
    """Every entry of folder, hidden ones too, with its bytes."""
    entries = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as entry:
            entries[name] = entry.read()
    return entries


def process_folders(pid):
    """The paths under the store's root whose name is the host's process id."""
    found = []
    for root, folders, _ in os.walk(RUNTIME):
        found += [os.path.join(root, name) for name in folders if name == str(pid)]
    return found


def check_signatures(folder, paths, before):
    """folder holds its documents as they were and, beside some of them, signatures that
    verify, and nothing else."""
    after = snapshot(folder)
    documents = {os.path.basename(path) for path in paths}
    for name in documents:
        assert after.get(name) == before[name], name
    extra = set(after) - documents
    assert extra <= {name + ".sig" for name in documents}, sorted(extra - {
        name + ".sig" for name in documents})
    for name in sorted(extra):
        check = host.run("openssl", "cms", "-verify", "-inform", "DER", "-binary",
                         "-in", os.path.join(folder, name),
                         "-content", os.path.join(folder, name[:-len(".sig")]),
                         "-CAfile", host.fixture("ca.pem"), "-out", os.devnull, check=False)
        assert check.returncode == 0, (name, check.stderr.decode(errors="replace"))
    return len(extra)


def ended(live, what):
    """Waits for live to end after what was done to it; its exit code."""
    started = time.monotonic()
    code = live.wait(PROMPT + 60)
    took = time.monotonic() - started
    assert code is not None, "%s: the host still runs\n%s" % (what, live.log()[-3000:])
    assert took <= PROMPT, "%s: the host took %.1f s to end" % (what, took)
    print("%s: the host ended %.2f s after" % (what, took))
    return code


# A signal during a request of many documents: the request stops, its outputs are complete or
# absent, and the host cleans up as on any normal end.
for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
    name = signal.Signals(number).name
    folder, paths = folder_of("signal-" + name, DOCUMENTS, DOCUMENT_BYTES)
    before = snapshot(folder)
    live = crypto_host.LiveHost(BIN, host.work, ENV)
    live.send(signing(name, paths, host.certificate("gost256")))
    # Under way: the host reads the documents one after the other (unless it was quicker).
    live.wait_until(lambda: live.opened(folder) or live.has(name),
                    "the host to open a document")
    live.process.send_signal(number)
    code = ended(live, name)
    assert code == 0, (name, code, live.log()[-3000:])
    log = live.log()
    assert "terminate requested" in log, log[-3000:]
    reply = live.reply(name)
    assert reply is None or reply["code"] in ("0", "20003"), reply
    signed = check_signatures(folder, paths, before)
    assert reply is None or reply["code"] != "0" or signed == DOCUMENTS, (reply, signed)
    assert not process_folders(live.process.pid), process_folders(live.process.pid)
    print("%s during %d documents: host ended, %d signed" % (name, DOCUMENTS, signed))

# Standard output that nobody reads: the reply cannot be written, and SIGTERM still ends the
# host, which gives the reply up.
live = crypto_host.LiveHost(BIN, host.work, ENV, read=False)
echo = message("unread", "echo", "x" * (900 * 1024))
echo["module"]["type"] = "system"
live.send(echo)
live.wait_until(lambda: "nmh: got response: id: unread" in live.log(), "the echo's reply")
live.process.send_signal(signal.SIGTERM)
assert ended(live, "unread output") == 0, live.log()[-3000:]
assert "nmh: write standard output given up" in live.log(), live.log()[-3000:]
print("a host whose output nobody reads ends on SIGTERM")

if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
    print("host_ending_process_test: passed (the prompts skipped: no Xvfb/xdotool)")
    sys.exit(0)

# A container whose key has a password, with a certificate of its own from the test CA.
locked_key, locked_pem = host.fixture("locked.key"), host.fixture("locked.pem")
host.run("openssl", "genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A",
         "-out", locked_key)
host.run("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", locked_key,
         "-out", host.fixture("locked.p8"))
host.run("openssl", "req", "-new", "-key", locked_key, "-subj", "/CN=Locked signer",
         "-out", host.fixture("locked.csr"))
with open(host.fixture("locked.ext"), "w") as ext:
    ext.write("keyUsage=critical,digitalSignature\n")
host.run("openssl", "x509", "-req", "-in", host.fixture("locked.csr"), "-CA",
         host.fixture("ca.pem"), "-CAkey", host.fixture("ca.key"), "-set_serial", "0x4C0C",
         "-days", "30", "-extfile", host.fixture("locked.ext"), "-out", locked_pem)
host.run(os.path.join(BIN, "wincrypt-admin"), "create-container", "--provider",
         crypto_host.CP256, "--name", "locked", "--key-file", host.fixture("locked.p8"),
         "--password-stdin", data=(PASSWORD + "\n").encode())
host.admin("add-certificate", "--store", "my", "--certificate", locked_pem, "--provider",
           crypto_host.CP256, "--container", "locked")

display_env = dict(ENV)
xvfb = crypto_host.virtual_display(display_env)
try:
    for case in ("SIGTERM", "both pipes closed"):
        folder, paths = folder_of("prompt-" + case.replace(" ", "-"), 2, 4096)
        before = snapshot(folder)
        # A person who gives the prompt the input focus, should it lack it, and answers
        # nothing.
        watcher = crypto_host.pin_typist(display_env, [[]])
        # With both pipes to be closed nobody reads the replies: a read in progress would
        # keep the output's pipe open.
        live = crypto_host.LiveHost(BIN, host.work, display_env, read=case == "SIGTERM")
        live.send(signing("prompt", paths, host.certificate("locked")))
        live.wait_until(lambda: "is ready for input" in live.log(), "the password prompt")
        if case == "SIGTERM":
            live.process.send_signal(signal.SIGTERM)
        else:
            live.close_pipes()
        assert ended(live, case) == 0, live.log()[-3000:]
        # The prompt may have taken the focus before the person came to it.
        assert watcher.finish() in (0, 1)
        assert snapshot(folder) == before, (case, sorted(snapshot(folder)))
        reply = live.reply("prompt")
        assert reply is None or reply["code"] == "20003", reply
        assert PASSWORD not in live.log()
        print("%s while the password prompt waits: host ended, nothing signed" % case)
finally:
    xvfb.terminate()
    xvfb.wait()

print("host_ending_process_test: all passed")
shutil.rmtree(host.work, ignore_errors=True)
