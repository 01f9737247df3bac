#!/usr/bin/env python3
"""Signature files in a folder that two users share by group, through the real host run as
one of them (the signer) while the other (the neighbour) plants files: both users are made by
the test as ids of their own with a group they share. A planted file open to all at the
output's name, with and without the document's name a link to a private file of the signer's,
gives an output no wider than the document that the neighbour cannot read; a planted 0644
file leaves at most 0644 and the document's mode; a planted link is never written through and
a foreign file in a sticky folder is answered 20024. While a thread keeps swapping 100 links
between the signer's private file and the neighbour's own public one, 100 attached signatures
made by path never give an output that holds the private text and that the neighbour may
read. Bad documents and outputs (a FIFO, a device, links to them, a document of mode 0000, a
folder at the output's name, root's file planted there) answer their errors or sign with the
right mode. Skipped (77) where users cannot be made (not root).
Usage: shared_folder_outputs_process_test.py BIN_DIR FIXTURE_SCRIPT"""
import grp
import json
import os
import pwd
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crypto_host  # noqa: E402
from crypto_host import message  # noqa: E402

BIN, MAKE_FIXTURES = sys.argv[1:3]
# Only a safety net: every exchange ends on its reply.
DEADLINE = 300
SWAPPED = 100


def free_ids(count):
    """Ids that name no user and no group of this system."""
    found = []
    candidate = 61000
    while len(found) < count:
        candidate += 1
        try:
            pwd.getpwuid(candidate)
            continue
        except KeyError:
            pass
        try:
            grp.getgrgid(candidate)
            continue
        except KeyError:
            pass
        found.append(candidate)
    return found


class User:
    """An id of its own, its own group and the shared group."""

    def __init__(self, uid, shared_gid):
        self.uid = uid
        self.shared_gid = shared_gid

    def become(self):
        os.setgroups([self.shared_gid])
        os.setgid(self.uid)
        os.setuid(self.uid)
        os.umask(0o002)

    def run(self, command, **options):
        return subprocess.run(command, preexec_fn=self.become, capture_output=True, **options)

    def readable(self, paths):
        """Which of the paths this user may open for reading (by programs any user reaches:
        the test's own interpreter may lie where this user cannot enter)."""
        probe = 'for f; do if cat -- "$f" >/dev/null 2>&1; then printf "%s\\n" "$f"; fi; done'
        result = self.run(["/bin/sh", "-c", probe, "sh"] + list(paths), check=True)
        return set(result.stdout.decode().splitlines())


if os.geteuid() != 0:
    print("shared_folder_outputs_process_test: skipped (only root can make the two users)")
    sys.exit(77)
signer_id, neighbour_id, shared_gid = free_ids(3)
signer = User(signer_id, shared_gid)
neighbour = User(neighbour_id, shared_gid)
try:
    signer.run(["true"], check=True)
except (subprocess.SubprocessError, OSError) as error:
    print("shared_folder_outputs_process_test: skipped (users cannot be made: %s)" % error)
    sys.exit(77)

host = crypto_host.Host(BIN, MAKE_FIXTURES)
# Everything the signer runs lies where the signer may enter: the clone, and the temporary
# folder named for root, may lie under /root.
base = tempfile.mkdtemp(dir="/tmp")
os.chmod(base, 0o755)
bin_dir = crypto_host.private_bin(BIN, os.path.join(base, "bin"), ())
for root, folders, _ in os.walk(bin_dir):
    for folder in folders + ["."]:
        os.chmod(os.path.join(root, folder), 0o755)

# The signer's own folders: home, keys, data (with the key that seals the keys), fixtures.
own = os.path.join(base, "signer")
home = os.path.join(own, "home")
os.makedirs(home)
shutil.copytree(host.env["ORVALEN_WINCRYPT_ROOT"], os.path.join(own, "wincrypt"), symlinks=True)
for name in ("openssl.cnf", "ca.pem"):
    shutil.copy(host.fixture(name), os.path.join(own, name))
data_home = os.path.join(home, ".local", "share")
sealing_key = os.path.join(host.env["XDG_DATA_HOME"], "orvalen-plugin", "protection.key")
if os.path.exists(sealing_key):
    os.makedirs(os.path.join(data_home, "orvalen-plugin"))
    shutil.copy(sealing_key, os.path.join(data_home, "orvalen-plugin"))
for root, folders, files in os.walk(own):
    for entry in folders + files + ["."]:
        os.lchown(os.path.join(root, entry), signer.uid, signer.uid)
os.chmod(own, 0o755)
os.chmod(home, 0o700)
signer_env = dict(host.env, HOME=home, USER="signer", LOGNAME="signer",
                  XDG_DATA_HOME=data_home, XDG_CACHE_HOME=os.path.join(home, ".cache"),
                  ORVALEN_WINCRYPT_ROOT=os.path.join(own, "wincrypt"),
                  OPENSSL_CONF=os.path.join(own, "openssl.cnf"),
                  SSL_CERT_FILE=os.path.join(own, "ca.pem"))
signer_env.pop("XDG_RUNTIME_DIR", None)
requests = os.path.join(own, "requests")
os.makedirs(requests)
os.chown(requests, signer.uid, signer.uid)

# The project folder the two share by group, and the signer's private file.
project = os.path.join(base, "project")
os.makedirs(project)
os.chown(project, signer.uid, shared_gid)
os.chmod(project, 0o2775)
secret_text = b"SECRET %s\n" % os.urandom(16).hex().encode()
public_text = b"PUBLIC %s\n" % os.urandom(16).hex().encode()
secret = os.path.join(home, "secret.txt")


def write(path, data, mode, user=None, group=None):
    with open(path, "wb") as out:
        out.write(data)
    os.chmod(path, mode)
    if user is not None:
        os.lchown(path, user.uid, shared_gid if group is None else group)


write(secret, secret_text, 0o600, signer, signer.uid)


def sign(ident, paths, kind="attached", as_root=False):
    """The reply of one host to one signature request by path, sent by nmh-client as the
    signer (or as root from the build tree)."""
    folder = host.work if as_root else requests
    path = os.path.join(folder, ident + ".json")
    with open(path, "w", encoding="utf-8") as out:
        json.dump(message(ident, "signature", {
            "files": [{"id": str(index), "path": p} for index, p in enumerate(paths)],
            "certificate": host.certificate("gost256"), "type": kind}), out)
    os.chmod(path, 0o644)
    programs = BIN if as_root else bin_dir
    command = [os.path.join(programs, "nmh-client"), "--host", os.path.join(programs, "plugin"),
               "--timeout", str(DEADLINE), path]
    if as_root:
        result = subprocess.run(command, env=host.env, capture_output=True)
    else:
        result = signer.run(command, env=signer_env)
    for line in result.stdout.decode("utf-8").splitlines():
        if line.startswith("{") and json.loads(line).get("id") == ident:
            return json.loads(line)
    raise AssertionError(result.stderr.decode(errors="replace")[-4000:])


def verified_content(signature):
    """The document an attached signature holds, checked by openssl."""
    content = signature + ".content"
    check = subprocess.run(["openssl", "cms", "-verify", "-inform", "DER", "-in", signature,
                            "-binary", "-CAfile", host.fixture("ca.pem"), "-out", content],
                           env=host.env, capture_output=True)
    assert check.returncode == 0, (signature, check.stderr.decode(errors="replace"))
    with open(content, "rb") as data:
        text = data.read()
    os.unlink(content)
    return text


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def snapshot(folder):
    entries = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        info = os.lstat(path)
        state = (info.st_mode, info.st_uid, info.st_ino)
        if stat.S_ISREG(info.st_mode):
            with open(path, "rb") as existing:
                state += (existing.read(),)
        entries[name] = state
    return entries


# A file the neighbour plants at the output's name.
cases = (  # name, document mode, whether the name is a link to the private file, planted mode
    ("plan.txt", 0o600, False, 0o666),
    ("linked.txt", 0o600, True, 0o666),
    ("group.txt", 0o640, False, 0o644),
    ("private.txt", 0o600, False, 0o644),
)
documents = []
for name, mode, linked, planted in cases:
    path = os.path.join(project, name)
    if linked:
        os.symlink(secret, path)
    else:
        write(path, b"document %s\n" % name.encode(), mode, signer)
    write(path + ".p7s", b"planted\n", planted, neighbour)
    documents.append(path)
crypto_host.ok(sign("planted", documents))
signatures = [path + ".p7s" for path in documents]
outputs_read = neighbour.readable(signatures)
documents_read = neighbour.readable(documents)
for (name, mode, linked, planted), path in zip(cases, documents):
    output = path + ".p7s"
    assert not os.path.islink(output) and os.path.isfile(output), name
    expected = (0o600 if linked else mode) & planted
    assert mode_of(output) & ~expected == 0, (name, oct(mode_of(output)), oct(expected))
    assert (output in outputs_read) <= (path in documents_read), (name, oct(mode_of(output)))
    text = verified_content(output)
    assert text == (secret_text if linked else b"document %s\n" % name.encode()), name
assert not outputs_read & {os.path.join(project, n + ".p7s") for n in ("plan.txt", "linked.txt")}
print("planted files: %s" % ", ".join("%s %o" % (os.path.basename(p), mode_of(p))
                                       for p in signatures))

# The rules that held before: a planted link is never written through, a foreign file in a
# sticky folder is never replaced.
kept = os.path.join(home, "kept.txt")
write(kept, b"the signer's other file\n", 0o600, signer, signer.uid)
write(os.path.join(project, "through.txt"), b"a document\n", 0o600, signer)
os.symlink(kept, os.path.join(project, "through.txt.p7s"))
before = snapshot(project)
crypto_host.failed(sign("planted-link", [os.path.join(project, "through.txt")]), 20024)
assert snapshot(project) == before
with open(kept, "rb") as data:
    assert data.read() == b"the signer's other file\n"
sticky = os.path.join(base, "sticky")
os.makedirs(sticky)
os.chmod(sticky, 0o1777)
write(os.path.join(sticky, "note.txt"), b"a note\n", 0o644, signer, signer.uid)
write(os.path.join(sticky, "note.txt.sig"), b"the neighbour's\n", 0o666, neighbour)
before = snapshot(sticky)
crypto_host.failed(sign("sticky", [os.path.join(sticky, "note.txt")], "detached"), 20024)
assert snapshot(sticky) == before
print("a planted link and a sticky folder's foreign file: 20024, nothing changed")

# A swapped link: 100 documents by path, each a link that a thread keeps pointing at the
# signer's private file or at the neighbour's own public one.
theirs = os.path.join(project, "theirs.txt")
write(theirs, public_text, 0o644, neighbour)
seed = random.randrange(1 << 30)
print("swapping with seed %d" % seed)
chooser = random.Random(seed)
links = [os.path.join(project, "swap%03d.txt" % index) for index in range(SWAPPED)]
for index, link in enumerate(links):
    os.symlink(secret if index % 2 else theirs, link)
done = threading.Event()
swaps = [0]


def swap():
    fresh = os.path.join(project, ".fresh-link")
    while not done.is_set():
        if os.path.lexists(fresh):
            os.unlink(fresh)
        os.symlink(chooser.choice((secret, theirs)), fresh)
        os.replace(fresh, chooser.choice(links))
        swaps[0] += 1


swapper = threading.Thread(target=swap, daemon=True)
swapper.start()
try:
    reply = sign("swapped", links)
finally:
    done.set()
    swapper.join()
crypto_host.ok(reply)
signatures = [link + ".p7s" for link in links]
outputs_read = neighbour.readable(signatures)
held_secret = 0
for output in signatures:
    with open(output, "rb") as data:
        holds_secret = secret_text.strip() in data.read()
    held_secret += holds_secret
    assert not (holds_secret and output in outputs_read), (output, oct(mode_of(output)))
    text = verified_content(output)
    assert text in (secret_text, public_text), output
print("swapped links: %d swaps, %d of %d signatures hold the private text, none readable by "
      "the neighbour" % (swaps[0], held_secret, SWAPPED))

# Bad documents and outputs, signed as the signer.
bad = os.path.join(base, "bad")
os.makedirs(bad)
os.chown(bad, signer.uid, shared_gid)
os.chmod(bad, 0o2775)
fifo = os.path.join(bad, "fifo.txt")
os.mkfifo(fifo, 0o666)
os.symlink(fifo, os.path.join(bad, "fifo-link.txt"))
os.symlink("/dev/zero", os.path.join(bad, "device-link.txt"))
write(os.path.join(bad, "closed.txt"), b"nobody reads this\n", 0o000, signer)
write(os.path.join(bad, "folder.txt"), b"a document\n", 0o600, signer)
os.makedirs(os.path.join(bad, "folder.txt.p7s"))
before = snapshot(bad)
for case, path, code in (("fifo", fifo, 20009),
                         ("fifo-link", os.path.join(bad, "fifo-link.txt"), 20009),
                         ("device", "/dev/null", 20009),
                         ("device-link", os.path.join(bad, "device-link.txt"), 20009),
                         ("closed", os.path.join(bad, "closed.txt"), 20009),
                         ("folder", os.path.join(bad, "folder.txt"), 20024)):
    crypto_host.failed(sign("bad-" + case, [path]), code)
    assert snapshot(bad) == before, case
assert not os.path.exists("/dev/null.p7s")
# Root's file planted at the output's name in the shared folder: replaced, the signer's, and
# no wider than the document.
rooted = os.path.join(bad, "rooted.txt")
write(rooted, b"a document\n", 0o600, signer)
write(rooted + ".p7s", b"root's\n", 0o666)
crypto_host.ok(sign("bad-rooted", [rooted]))
info = os.lstat(rooted + ".p7s")
assert (stat.S_IMODE(info.st_mode), info.st_uid) == (0o600, signer.uid), (oct(info.st_mode),
                                                                         info.st_uid)
assert verified_content(rooted + ".p7s") == b"a document\n"
# A document of mode 0000 that root signs: its signature is of mode 0000 too.
closed = os.path.join(host.work, "closed.txt")
write(closed, b"closed to all\n", 0o000)
crypto_host.ok(sign("root-closed", [closed], as_root=True))
assert mode_of(closed + ".p7s") == 0, oct(mode_of(closed + ".p7s"))
assert verified_content(closed + ".p7s") == b"closed to all\n"
print("bad documents and outputs: errors as ever, folders as they were, modes right")

shutil.rmtree(base)
shutil.rmtree(host.work)
print("shared_folder_outputs_process_test: all passed")
