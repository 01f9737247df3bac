#!/usr/bin/env python3
"""The real host on a data folder that is full (a small tmpfs of the test's own): the first
start after an update keeps config.json.user byte for byte, answers, and rewrites the file whole
once there is room again; `--config ''` ends with a clear exit code and leaves both
configurations as they were; a shipped style newer than the user's copy is used from the
program folder when no block or no inode is left for the copy; a user configuration that is a
folder or a FIFO is left alone and the host answers.
Usage: full_data_folder_process_test.py BIN_DIR"""
import atexit
import base64
import json
import os
import shutil
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_pipes  # noqa: E402
from host_pipes import read, request, run_host, write  # noqa: E402

host_pipes.in_private_mounts()
BIN = sys.argv[1]
WORK = tempfile.mkdtemp()
# Removed last, after the mounts in it (atexit runs the latest first).
atexit.register(shutil.rmtree, WORK, True)
ENV = host_pipes.headless(dict(os.environ, HOME=os.path.join(WORK, "home"),
                               XDG_DATA_HOME=os.path.join(WORK, "home", "share"),
                               XDG_CACHE_HOME=os.path.join(WORK, "home", "cache"),
                               ORVALEN_WINCRYPT_ROOT=os.path.join(WORK, "wincrypt")))
os.makedirs(ENV["HOME"], mode=0o700)


def echo_answered(run, ident="echo"):
    reply = run.reply(ident)
    assert reply["code"] == "0", (reply, run.text())
    assert reply["method"]["result"] == "still answered", reply
    assert run.code == 0, (run.code, run.text())


PROGRAM = "orvalen-plugin"
ECHO = request("echo", "system", "echo", "still answered")


def fresh_data(name, options="size=8m"):
    """A program folder (named so that its data folder is $XDG_DATA_HOME/OrvalenPluginData) and
    a data folder on a tmpfs of its own, started once so that the user files exist."""
    mount = os.path.join(WORK, name)
    host_pipes.mount_tmpfs(mount, options)
    bin_dir = host_pipes.private_bin(BIN, os.path.join(WORK, name + "-bin"), PROGRAM)
    env = dict(ENV, XDG_DATA_HOME=mount)
    data = os.path.join(mount, "OrvalenPluginData")
    echo_answered(run_host(bin_dir, env, [ECHO], program=PROGRAM))
    assert os.path.exists(os.path.join(data, "config.json.user")), os.listdir(mount)
    return mount, bin_dir, env, data


# The first start after an update, on a full data folder.
mount, bin_dir, env, data = fresh_data("update")
user = os.path.join(data, "config.json.user")
older = json.loads(read(os.path.join(bin_dir, "config.json")))
older["format"]["version"] = "1.3.11.0"
write(user, json.dumps(older).encode())
before = read(user)
filler = host_pipes.fill_blocks(mount)
run = run_host(bin_dir, env, [ECHO], program=PROGRAM)
echo_answered(run)
assert "failed, restore from" in run.text(), run.text()
assert read(user) == before, read(user)
assert sorted(os.listdir(data)) == ["config.json.user", "dumps", "logs", "style.css.user"], \
    os.listdir(data)
os.unlink(filler)
run = run_host(bin_dir, env, [ECHO], program=PROGRAM)
echo_answered(run)
assert "failed, restore from" not in run.text(), run.text()
rewritten = json.loads(read(user))
assert rewritten["format"]["version"] == "1.3.12.0", rewritten
print("a full data folder kept config.json.user whole; with room again it was rewritten")

# `--config ''` on a full data folder: a clear exit code, nothing spread.
shipped = read(os.path.join(bin_dir, "config.json"))
before = read(user)
filler = host_pipes.fill_blocks(mount)
run = run_host(bin_dir, env, arguments=("--config", ""), program=PROGRAM)
failed_code = run.code
assert run.code not in (0, None), (run.code, run.text())
assert run.frames == [], run.frames
assert read(os.path.join(bin_dir, "config.json")) == shipped
assert read(user) == before
os.unlink(filler)
run = run_host(bin_dir, env, arguments=("--config", ""), program=PROGRAM)
assert run.code == 0, (run.code, run.text())
assert json.loads(read(os.path.join(bin_dir, "config.json")))["type"] == "core"
assert json.loads(read(user))["type"] == "core"
print("--config '' on a full data folder ended with %d and changed nothing" % failed_code)

# A shipped style newer than the user's copy, with no block or no inode left for the copy.
for name, options, fill in (("blocks", "size=8m", host_pipes.fill_blocks),
                            ("inodes", "size=8m,nr_inodes=64", host_pipes.fill_inodes)):
    mount, bin_dir, env, data = fresh_data("style-" + name, options)
    style = os.path.join(data, "style.css.user")
    old = b"/* an older style */\nQWidget { color: red; }\n"
    write(style, old)
    filled = fill(mount)
    run = run_host(bin_dir, env, [ECHO], program=PROGRAM)
    echo_answered(run)
    assert "cannot be refreshed" in run.text(), (name, run.text())
    assert read(style) == old, name
    styles = [json.loads(frame) for frame in run.frames
              if json.loads(frame)["method"]["type"] == "style"]
    assert len(styles) == 2, (name, run.frames[:3])
    for message in styles:
        content = json.loads(message["method"]["result"])["content"]
        assert base64.b64decode(content) == read(os.path.join(bin_dir, "style.css")), name
    if os.path.isdir(filled):
        shutil.rmtree(filled)
    else:
        os.unlink(filled)
    run = run_host(bin_dir, env, [ECHO], program=PROGRAM)
    echo_answered(run)
    assert read(style) == read(os.path.join(bin_dir, "style.css")), name
    print("no %s left: the shipped style was used, style.css.user kept; later refreshed" % name)

# A user configuration that is a folder or a FIFO: left alone, the host answers.
plain = host_pipes.private_bin(BIN, os.path.join(WORK, "plain"))
os.chmod(plain, 0o700)
user = os.path.join(plain, "config.json.user")
for kind in ("folder", "fifo"):
    if kind == "folder":
        os.mkdir(user)
        write(os.path.join(user, "inside"), b"kept")
    else:
        os.mkfifo(user, 0o600)
    run = run_host(plain, ENV, [ECHO])
    echo_answered(run)
    assert "is not a regular file" in run.text(), (kind, run.text())
    mode = os.lstat(user).st_mode
    assert stat.S_ISDIR(mode) if kind == "folder" else stat.S_ISFIFO(mode), kind
    if kind == "folder":
        assert read(os.path.join(user, "inside")) == b"kept"
        shutil.rmtree(user)
    else:
        os.unlink(user)
    print("a user configuration that is a %s was left alone and the host answered" % kind)

