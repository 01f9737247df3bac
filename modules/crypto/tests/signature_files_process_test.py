#!/usr/bin/env python3
"""Signature files as the real host writes them. 150 documents of 1 MiB signed "attached" by
path in one request: a host whose input is closed and that is killed while it writes (as a
browser ends the host of a page that went away: input closed, SIGTERM, SIGKILL 2 s later)
leaves the documents and complete signatures only, which `openssl cms -verify` checks, also
after a fresh host came and went; left alone it writes the 150 signatures and nothing else.
With umask 022 a private document's signature is private, a replaced signature keeps its mode
(and, as root, its owner), a new one follows its document. As another user (65534) in a
sticky folder, a signature that would replace root's file answers 20024 and leaves the folder
as it was, every time; without root's file the signature is written.
Usage: signature_files_process_test.py BIN_DIR FIXTURE_SCRIPT"""
import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crypto_host  # noqa: E402
from crypto_host import message  # noqa: E402

BIN, MAKE_FIXTURES = sys.argv[1:3]
DOCUMENTS = 150
DOCUMENT_SIZE = 1 << 20
# Only a safety net: every wait below ends on what it waits for.
DEADLINE = 300
OTHER_USER = 65534

host = crypto_host.Host(BIN, MAKE_FIXTURES)


def request(ident, paths, kind="attached"):
    return message(ident, "signature", {
        "files": [{"id": str(index), "path": path} for index, path in enumerate(paths)],
        "certificate": host.certificate("gost256"), "type": kind})


def sign(ident, paths, kind="attached", env=None, preexec_fn=None, folder=None):
    """The reply of one host to one signature request, sent by nmh-client; the request is
    written into the folder (the test's own by default)."""
    path = os.path.join(folder or host.work, ident + ".json")
    with open(path, "w", encoding="utf-8") as out:
        json.dump(request(ident, paths, kind), out)
    os.chmod(path, 0o644)
    result = subprocess.run([os.path.join(BIN, "nmh-client"), "--host",
                             os.path.join(BIN, "plugin"), "--timeout", str(DEADLINE), path],
                            env=env or host.env, capture_output=True, preexec_fn=preexec_fn)
    for line in result.stdout.decode("utf-8").splitlines():
        if line.startswith("{") and json.loads(line).get("id") == ident:
            return json.loads(line)
    raise AssertionError(result.stderr.decode(errors="replace")[-4000:])


def verifies(signature, document=None, ca=None):
    command = ["openssl", "cms", "-verify", "-inform", "DER", "-in", signature, "-binary",
               "-CAfile", ca or host.fixture("ca.pem"), "-out", os.devnull]
    if document:
        command += ["-content", document]
    check = subprocess.run(command, env=host.env, capture_output=True)
    return check.returncode == 0, check.stderr.decode(errors="replace")


def documents_in(name):
    folder = os.path.realpath(host.path(name))
    os.makedirs(folder)
    paths = []
    for index in range(DOCUMENTS):
        path = os.path.join(folder, "d%03d.txt" % index)
        with open(path, "wb") as out:
            out.write(os.urandom(DOCUMENT_SIZE))
        paths.append(path)
    return folder, paths


def only_documents_and_complete_signatures(folder, paths, case):
    """Asserts that the folder holds the documents and, beside some of them, their attached
    signatures, each complete; answers how many signatures there are."""
    expected = {os.path.basename(path) for path in paths}
    signatures = {os.path.basename(path) + ".p7s" for path in paths}
    names = set(os.listdir(folder))
    assert names - expected <= signatures, (case, sorted(names - expected - signatures))
    assert expected <= names, case
    for name in sorted(names - expected):
        ok, errors = verifies(os.path.join(folder, name))
        assert ok, (case, name, errors)
    return len(names - expected)


def writing_outputs(pid, folder, documents):
    """Whether the host holds a file in the folder open that is none of its documents: a
    signature being written."""
    try:
        links = os.listdir("/proc/%d/fd" % pid)
    except FileNotFoundError:
        return False
    for link in links:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, link))
        except OSError:
            continue
        if target.startswith(folder + os.sep) and target not in documents:
            return True
    return False


def stopped_while_writing(case, folder, paths, browser):
    """Starts a host on the request, waits until it writes signatures, closes its input and
    kills it: at once, or as a browser does (SIGTERM, SIGKILL 2 s later)."""
    frame = json.dumps(request(case, paths)).encode()
    with open(host.path(case + ".log"), "wb") as log, \
            open(host.path(case + ".out"), "wb") as out:
        plugin = subprocess.Popen([os.path.join(BIN, "plugin"), "chrome-extension://test/"],
                                  stdin=subprocess.PIPE, stdout=out, stderr=log, env=host.env)
        plugin.stdin.write(struct.pack("<I", len(frame)) + frame)
        plugin.stdin.flush()
        deadline = time.monotonic() + DEADLINE
        while not writing_outputs(plugin.pid, folder, set(paths)):
            assert plugin.poll() is None, (case, "the host ended before it wrote")
            assert time.monotonic() < deadline, (case, "the host wrote no signature")
            time.sleep(0.01)
        plugin.stdin.close()
        if browser:
            plugin.send_signal(signal.SIGTERM)
            try:
                plugin.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass
        plugin.kill()
        plugin.wait()


# Stopped while it writes: nothing but the documents and complete signatures, before and
# after a fresh host came and went.
for case, browser in (("killed", False), ("as-a-browser", True)):
    folder, paths = documents_in(case)
    stopped_while_writing(case, folder, paths, browser)
    made = only_documents_and_complete_signatures(folder, paths, case)
    fresh = subprocess.run([os.path.join(BIN, "nmh-client"), "--host",
                            os.path.join(BIN, "plugin"), "--timeout", "120",
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                         "..", "..", "examples", "requests", "echo.json")],
                           env=host.env, capture_output=True)
    assert fresh.returncode == 0, fresh.stderr.decode(errors="replace")[-4000:]
    assert only_documents_and_complete_signatures(folder, paths, case) == made, case
    print("%s: the folder holds the documents and %d complete signatures, nothing else"
          % (case, made))

# Left alone: every signature, nothing else.
folder, paths = documents_in("left-alone")
signed = json.loads(crypto_host.ok(sign("left-alone", paths)))
assert [item["path"] for item in signed] == [path + ".p7s" for path in paths], signed[:2]
assert only_documents_and_complete_signatures(folder, paths, "left-alone") == DOCUMENTS
print("left alone: %d signatures that verify, nothing else" % DOCUMENTS)

# Modes with umask 022.
modes = host.path("modes")
os.makedirs(modes)
cases = {  # document: (its mode, an existing signature's mode or None, the signature's mode)
    "private.txt": (0o600, None, 0o600),
    "public.txt": (0o644, None, 0o644),
    "group.txt": (0o640, None, 0o640),
    "replaced.txt": (0o644, 0o600, 0o600),
}
if os.geteuid() == 0:
    cases["theirs.txt"] = (0o644, 0o640, 0o640)
for name, (mode, existing, _) in cases.items():
    path = os.path.join(modes, name)
    with open(path, "wb") as out:
        out.write(("документ %s\n" % name).encode())
    os.chmod(path, mode)
    if existing is not None:
        with open(path + ".p7s", "wb") as out:
            out.write(b"an old signature\n")
        os.chmod(path + ".p7s", existing)
if "theirs.txt" in cases:
    os.chown(os.path.join(modes, "theirs.txt.p7s"), OTHER_USER, OTHER_USER)
crypto_host.ok(sign("modes", [os.path.join(modes, name) for name in cases],
                    preexec_fn=lambda: os.umask(0o022)))
for name, (_, _, expected) in cases.items():
    signature = os.path.join(modes, name + ".p7s")
    info = os.stat(signature)
    assert stat.S_IMODE(info.st_mode) == expected, (name, oct(info.st_mode))
    ok, errors = verifies(signature)
    assert ok, (name, errors)
if "theirs.txt" in cases:
    info = os.stat(os.path.join(modes, "theirs.txt.p7s"))
    assert (info.st_uid, info.st_gid) == (OTHER_USER, OTHER_USER), (info.st_uid, info.st_gid)
print("signature modes: %s" % ", ".join(
    "%s %o" % (name, expected) for name, (_, _, expected) in cases.items()))


# Another user in a sticky folder beside root's file.
def as_other_user():
    os.setgroups([])
    os.setgid(OTHER_USER)
    os.setuid(OTHER_USER)
    os.umask(0o022)


def snapshot(folder):
    entries = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        info = os.lstat(path)
        with open(path, "rb") as existing:
            entries[name] = (existing.read(), info.st_mode, info.st_uid, info.st_ino,
                             info.st_nlink)
    return entries


def reaches(path):
    return subprocess.run(["test", "-x", path], preexec_fn=as_other_user).returncode == 0


if os.geteuid() != 0:
    print("sticky folder: skipped (needs root to play another user)")
elif not (reaches(os.path.join(BIN, "plugin")) and reaches(os.path.join(BIN, "nmh-client"))):
    print("sticky folder: skipped (user %d cannot reach %s)" % (OTHER_USER, BIN))
else:
    base = tempfile.mkdtemp()
    os.chmod(base, 0o755)
    other = os.path.join(base, "other")
    os.makedirs(os.path.join(other, "home"))
    shutil.copytree(host.env["ORVALEN_WINCRYPT_ROOT"], os.path.join(other, "wincrypt"),
                    symlinks=True)
    for name in ("openssl.cnf", "ca.pem"):
        shutil.copy(host.fixture(name), os.path.join(other, name))
    # The other user's own data and cache folders; its copy of the keys opens with the
    # per-user protection key they were sealed under.
    other_data = os.path.join(other, "home", ".local", "share")
    sealing_key = os.path.join(host.env["XDG_DATA_HOME"], "orvalen-plugin", "protection.key")
    if os.path.exists(sealing_key):
        os.makedirs(os.path.join(other_data, "orvalen-plugin"))
        shutil.copy(sealing_key, os.path.join(other_data, "orvalen-plugin"))
    for root, folders, files in os.walk(other):
        for entry in folders + files + ["."]:
            os.lchown(os.path.join(root, entry), OTHER_USER, OTHER_USER)
    os.chmod(other, 0o755)
    env = dict(host.env, HOME=os.path.join(other, "home"), XDG_DATA_HOME=other_data,
               XDG_CACHE_HOME=os.path.join(other, "home", ".cache"),
               ORVALEN_WINCRYPT_ROOT=os.path.join(other, "wincrypt"),
               OPENSSL_CONF=os.path.join(other, "openssl.cnf"),
               SSL_CERT_FILE=os.path.join(other, "ca.pem"))
    shared = os.path.join(base, "shared")
    os.makedirs(shared)
    os.chmod(shared, 0o1777)
    document = os.path.join(shared, "doc.txt")
    with open(document, "wb") as out:
        out.write("документ другого пользователя\n".encode())
    os.chown(document, OTHER_USER, OTHER_USER)
    with open(document + ".sig", "wb") as out:
        out.write(b"root's file\n")
    os.chmod(document + ".sig", 0o666)
    before = snapshot(shared)
    for attempt in range(2):
        reply = sign("sticky-%d" % attempt, [document], "detached", env=env,
                     preexec_fn=as_other_user, folder=other)
        crypto_host.failed(reply, 20024)
        assert snapshot(shared) == before, (attempt, sorted(os.listdir(shared)))
    os.unlink(document + ".sig")
    signed = json.loads(crypto_host.ok(sign("sticky-free", [document], "detached", env=env,
                                            preexec_fn=as_other_user, folder=other)))
    assert signed[0]["path"] == document + ".sig", signed
    assert sorted(os.listdir(shared)) == ["doc.txt", "doc.txt.sig"], os.listdir(shared)
    ok, errors = verifies(document + ".sig", document)
    assert ok, errors
    assert os.stat(document + ".sig").st_uid == OTHER_USER
    shutil.rmtree(base)
    print("sticky folder: root's file refused with 20024 and the folder as it was, twice; "
          "without it the signature is written and verifies")

shutil.rmtree(host.work)
print("signature_files_process_test: all passed")
