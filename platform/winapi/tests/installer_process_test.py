#!/usr/bin/env python3
"""The ESMART driver installer run by the real host: a person answers the driver question
with Yes, the host (as root) runs register_esmart.sh from its program folder, and the script,
which reads its standard input to the end, reads nothing of the browser's frames; it
registers the driver, the token request lists the ESMART token and the next request is
answered too. Exits 77 (skipped) when not root, without Xvfb and xdotool, or when the build
folder lies in a folder others may write (the host would refuse the script there).
Usage: installer_process_test.py BIN_DIR WORK_PARENT"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

BIN, WORK_PARENT = sys.argv[1:3]
SKIP = 77


def skip(why):
    print("skipped: " + why)
    sys.exit(SKIP)


def trusted(folder):
    """Whether the folder and all above it are root's and writable by nobody else."""
    folder = os.path.realpath(folder)
    while True:
        status = os.stat(folder)
        if status.st_uid != 0 or status.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            return False
        if folder == "/":
            return True
        folder = os.path.dirname(folder)


if os.geteuid() != 0:
    skip("the installer runs without elevation only as root")
if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
    skip("no Xvfb or xdotool to answer the driver question")
os.makedirs(WORK_PARENT, exist_ok=True)
if not trusted(WORK_PARENT):
    skip(WORK_PARENT + " lies in a folder others may write")

WORK = os.path.realpath(tempfile.mkdtemp(dir=WORK_PARENT))
HOST = os.path.join(WORK, "host")
REGISTRY = os.path.join(WORK, "registry")
READ = os.path.join(WORK, "read")
os.makedirs(REGISTRY)
os.makedirs(HOST)
os.chmod(HOST, 0o755)
for name in ("plugin", "config.json", "style.css", "libplugin_environment.so",
             "libplugin_wincrypt.so", "librtengine.so"):
    shutil.copy2(os.path.join(BIN, name), HOST)
shutil.copytree(os.path.join(BIN, "modules"), os.path.join(HOST, "modules"))
# The soft token as the ESMART library, presenting only ESMART tokens.
shutil.copyfile(os.path.join(BIN, "libplugin_softtoken.so"),
                os.path.join(HOST, "libisbc_pkcs11_main.so"))
script = os.path.join(HOST, "register_esmart.sh")
with open(script, "w") as out:
    out.write("#!/bin/sh\ncat > '%s'\n" % READ
              + "printf '[HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\ISBC CORP\\\\PKCS11\\\\driver]\\n"
              + "present=1\\n' > '%s/registry64.ini'\n" % REGISTRY)
os.chmod(script, 0o755)

ENV = dict(os.environ, HOME=os.path.join(WORK, "home"),
           ORVALEN_SOFTTOKEN_ROOT=os.path.join(WORK, "tokens"),
           ORVALEN_REGISTRY_ROOT=REGISTRY)
for name in ("ORVALEN_ESMART_LIBRARY", "ORVALEN_RUTOKEN_LIBRARY", "ORVALEN_JACARTA_LIBRARY",
             "QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "XDG_DATA_HOME"):
    ENV.pop(name, None)
os.makedirs(ENV["HOME"])
subprocess.run([os.path.join(BIN, "softtoken-admin"), "init-token", "--slot", "0", "--model",
                "ESMARTToken GOST", "--label", "esmart", "--serial", "E5E5"],
               input=b"87654321\n12345678\n", env=ENV, check=True, capture_output=True)

ready_read, ready_write = os.pipe()
# -noreset: a host connecting while the server resets after its last client left fails.
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(ready_write), "-noreset", "-screen", "0",
                         "1024x768x24", "-nolisten", "tcp"], pass_fds=(ready_write,),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(ready_write)
try:
    with os.fdopen(ready_read) as ready:
        ENV["DISPLAY"] = ":" + ready.readline().strip()
    # The person presses Enter on the question: its default button is Yes.
    person = subprocess.Popen(
        ["sh", "-c", 'w=$(xdotool search --sync --onlyvisible --classname plugin | tail -n 1)'
         ' && sleep 0.5 && xdotool windowfocus --sync "$w" && xdotool key Return'], env=ENV)

    def request(ident, module, method, data):
        path = os.path.join(WORK, ident + ".json")
        with open(path, "w") as out:
            json.dump({"id": ident, "module": {"type": module, "version": "1.0.0.0"},
                       "method": {"type": method, "data": data, "result": ""},
                       "meta": {"format": {"type": "message", "version": "1.0.0.0"},
                                "content": {"type": "application/json", "charset": "utf8",
                                            "transferEncoding": ""}}}, out)
        return path

    ran = subprocess.run([os.path.join(BIN, "nmh-client"), "--host",
                          os.path.join(HOST, "plugin"), "--timeout", "120",
                          request("tokens", "crypto", "tokens", "{}"),
                          request("echo", "system", "echo", "after the installer")],
                         env=ENV, capture_output=True, timeout=600)
    person.wait(timeout=60)
finally:
    xvfb.terminate()
    xvfb.wait()

errors = ran.stderr.decode(errors="replace")
replies = {}
for line in ran.stdout.decode().splitlines():
    if line.startswith("{"):
        reply = json.loads(line)
        replies[reply.get("id")] = reply
assert ran.returncode == 0, (ran.returncode, errors[-3000:])
assert os.path.exists(READ), "the installer did not run:\n" + errors[-3000:]
assert open(READ, "rb").read() == b"", "the installer read the host's standard input"
tokens = replies["tokens"]
assert tokens["code"] == "0", tokens
assert [t["store"] for t in json.loads(tokens["method"]["result"])] == ["ESMARTToken GOST E5E5"], \
    tokens
assert replies["echo"]["code"] == "0", replies["echo"]
assert replies["echo"]["method"]["result"] == "after the installer", replies["echo"]
assert not os.path.exists(os.path.join(HOST, "reject_esmart.ini"))
shutil.rmtree(WORK, ignore_errors=True)
print("the ESMART installer through the host: ok")
