"""The real host over its pipes for the process tests of the host on unkind machines: requests
framed by hand (raw bytes where a test wants them), every frame of standard output kept as the
bytes the host wrote, and small file systems of the test's own: tmpfs mounts in a mount
namespace that only this test (and the hosts it starts) sees, gone when the test ends."""
import atexit
import errno
import json
import os
import shutil
import struct
import subprocess
import sys

# Only a safety net: every wait ends when the host has answered or ended.
DEADLINE = 300
# What ctest takes for a skipped test.
SKIPPED = 77
_PRIVATE = "ORVALEN_PRIVATE_MOUNTS"


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(SKIPPED)


def in_private_mounts():
    """Runs this script again in a mount namespace of its own, unless it already runs in one;
    skips when the machine allows neither root nor `unshare -m`."""
    if os.environ.get(_PRIVATE) == "1":
        return
    if os.geteuid() != 0:
        skip("mounting a small file system needs root")
    if not shutil.which("unshare"):
        skip("no unshare(1) to make a mount namespace")
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        skip("no mount namespace can be made here: " + probe.stderr.decode(errors="replace"))
    os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable]
               + sys.argv, dict(os.environ, **{_PRIVATE: "1"}))


def mount_tmpfs(folder, options):
    """A tmpfs with `options` ("size=64m", "nr_inodes=100") on folder, made when missing."""
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", options + ",mode=0700", "tmpfs", folder],
                   check=True)
    # Gone with the namespace anyway; unmounted first so that the folder can be removed.
    atexit.register(subprocess.run, ["umount", "-l", folder])


def remount_read_only(folder):
    subprocess.run(["mount", "-o", "remount,ro", folder], check=True)


def fill_blocks(folder):
    """Fills the file system of folder until not one more byte fits; answers the filler."""
    filler = os.path.join(folder, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        for size in (1 << 20, 1 << 12, 1):
            block = b"f" * size
            while True:
                try:
                    os.write(fd, block)
                except OSError as error:
                    assert error.errno == errno.ENOSPC, error
                    break
    finally:
        os.close(fd)
    return filler


def fill_inodes(folder):
    """Takes every inode left on the file system of folder; answers the folder of fillers."""
    fillers = os.path.join(folder, "fillers")
    os.mkdir(fillers)
    number = 0
    while True:
        try:
            os.close(os.open(os.path.join(fillers, str(number)), os.O_WRONLY | os.O_CREAT))
        except OSError as error:
            assert error.errno == errno.ENOSPC, error
            return fillers
        number += 1


def _link_or_copy(source, target):
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


def private_bin(source_bin, bin_dir, program="plugin"):
    """The host (as `program`), its modules, shipped files and libraries in bin_dir (made
    here), hard-linked where the file system allows. Named "plugin", the program has bin_dir
    as its data folder; named "orvalen-plugin", $XDG_DATA_HOME/OrvalenPluginData."""
    os.makedirs(bin_dir)
    names = {"plugin": program, "config.json": "config.json", "style.css": "style.css",
             "modules": "modules"}
    names.update({name: name for name in os.listdir(source_bin)
                  if name.startswith("lib") and ".so" in name})
    for name, target in names.items():
        source = os.path.join(source_bin, name)
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(bin_dir, target), copy_function=_link_or_copy)
        elif os.path.exists(source):
            _link_or_copy(source, os.path.join(bin_dir, target))
    return bin_dir


def request(ident, module, method, data="", encoding="", mode=""):
    return {"id": ident, "module": {"type": module, "version": "1.0.0.0"},
            "method": {"type": method, "data": data, "result": ""}, "mode": mode,
            "meta": {"format": {"type": "message", "version": "1.0.0.0"},
                     "content": {"type": "application/json", "charset": "utf8",
                                 "transferEncoding": encoding}}}


def body(item):
    """The frame body of a request given as a record or as bytes."""
    return item if isinstance(item, bytes) else json.dumps(item).encode()


def frame(item):
    data = body(item)
    return struct.pack("<I", len(data)) + data


def split_frames(output):
    """The frame bodies of standard output; a frame cut short is an error of the test."""
    frames = []
    at = 0
    while at < len(output):
        assert len(output) - at >= 4, ("a cut frame length", output[at:])
        (length,) = struct.unpack("<I", output[at:at + 4])
        assert len(output) - at - 4 >= length, ("a cut frame", length, len(output) - at - 4)
        frames.append(output[at + 4:at + 4 + length])
        at += 4 + length
    return frames


class Run:
    """One host run to its end: its exit code, the frames it wrote and its log."""

    def __init__(self, code, frames, log):
        self.code = code
        self.frames = frames
        self.log = log

    def replies(self):
        """The replies by id; a frame that is no UTF-8 JSON fails here."""
        found = {}
        for data in self.frames:
            message = json.loads(data.decode("utf-8"))
            found.setdefault(message["id"], message)
        return found

    def reply(self, ident):
        replies = self.replies()
        assert ident in replies, (ident, sorted(replies), self.text())
        return replies[ident]

    def text(self):
        return self.log.decode("utf-8", errors="replace")[-6000:]


def run_host(bin_dir, env, requests=(), arguments=("chrome-extension://test/",),
             program="plugin", **popen):
    """Starts the host of bin_dir, writes the requests and closes its input: the host answers
    them and ends."""
    process = subprocess.Popen([os.path.join(bin_dir, program), *arguments], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, **popen)
    output, log = process.communicate(b"".join(frame(item) for item in requests),
                                      timeout=DEADLINE)
    return Run(process.returncode, split_frames(output), log)


def headless(env):
    """env without a display or a platform named: nobody answers the host."""
    env = dict(env)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    return env


def read(path):
    with open(path, "rb") as data:
        return data.read()


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)
