#!/usr/bin/env python3
"""The ESMART driver installer run by the real host: a person answers the driver question
with Yes, the host (as root) runs register_esmart.sh from its program folder by its path and
in that folder, and the script, which reads its standard input to the end, reads nothing of
the browser's frames; it registers the driver, the token request lists the ESMART token and
the next request is answered too. The host runs scripts only from folders that nobody but
root may change up to "/": when the build folder lies in one that others may write (a clone
under /tmp), the host is copied to a fresh folder under a system folder instead, removed
afterwards. Exits 77 (skipped) when not root or without Xvfb and xdotool.
Usage: installer_process_test.py BIN_DIR WORK_PARENT"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "libs", "testing"))
import person  # noqa: E402  (the shared person at a virtual display)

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


def trusted_parent():
    """The build's folder when only root may change it, else a system folder that qualifies."""
    os.makedirs(WORK_PARENT, exist_ok=True)
    for folder in (WORK_PARENT, "/var/lib", "/opt", "/usr/local/lib"):
        if os.path.isdir(folder) and trusted(folder):
            return folder
    sys.exit("no folder that only root may change for the host's copy")


if os.geteuid() != 0:
    skip("the installer runs without elevation only as root")
if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
    skip("no Xvfb or xdotool to answer the driver question")

PARENT = trusted_parent()
WORK = os.path.realpath(tempfile.mkdtemp(dir=PARENT, prefix="orvalen-installer-"))
HOST = os.path.join(WORK, "host")
REGISTRY = os.path.join(WORK, "registry")
READ = os.path.join(WORK, "read")
SEEN = os.path.join(WORK, "seen")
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
# Last, what the script sees as its own path and its working folder: the person's answer done.
with open(script, "w") as out:
    out.write("#!/bin/sh\ncat > '%s'\n" % READ
              + "printf '[HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\ISBC CORP\\\\PKCS11\\\\driver]\\n"
              + "present=1\\n' > '%s/registry64.ini'\n" % REGISTRY
              + "printf '%%s\\n' \"$0\" \"$(pwd -P)\" > '%s.part' && mv '%s.part' '%s'\n"
              % (SEEN, SEEN, SEEN))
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


# The driver question is a box that takes one answer; its default button is Yes.
xvfb = person.virtual_display(ENV)
passed = False
try:
    def request(ident, module, method, data):
        path = os.path.join(WORK, ident + ".json")
        with open(path, "w") as out:
            json.dump({"id": ident, "module": {"type": module, "version": "1.0.0.0"},
                       "method": {"type": method, "data": data, "result": ""},
                       "meta": {"format": {"type": "message", "version": "1.0.0.0"},
                                "content": {"type": "application/json", "charset": "utf8",
                                            "transferEncoding": ""}}}, out)
        return path

    # Files, not pipes: a client blocked on a full pipe would stall the host. The host's log
    # is read by the person and kept when the test fails.
    output_file = tempfile.TemporaryFile(dir=WORK)
    errors_path = person.record.host_log(WORK)
    yes = person.Person(ENV, [["key:Return"]], prompts=False)
    with open(errors_path, "w+b") as errors_file:
        client = subprocess.Popen([os.path.join(BIN, "nmh-client"), "--host",
                                   os.path.join(HOST, "plugin"), "--timeout",
                                   str(person.PERSON_DEADLINE),
                                   request("tokens", "crypto", "tokens", "{}"),
                                   request("echo", "system", "echo", "after the installer")],
                                  env=ENV, stdout=output_file, stderr=errors_file)
        try:
            client.wait(timeout=person.PERSON_DEADLINE)
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()
        answered = yes.finish()
        output_file.seek(0)
        output = output_file.read()
        errors_file.seek(0)
        errors = errors_file.read().decode(errors="replace")
    if client.returncode != 0:
        sys.stderr.write(errors[-3000:])
    assert answered == 1, ("driver questions answered", answered, errors[-3000:])
    replies = {}
    for line in output.decode().splitlines():
        if line.startswith("{"):
            reply = json.loads(line)
            replies[reply.get("id")] = reply
    assert client.returncode == 0, (client.returncode, errors[-3000:])
    assert os.path.exists(READ), "the installer did not run:\n" + errors[-3000:]
    assert open(READ, "rb").read() == b"", "the installer read the host's standard input"
    assert open(SEEN).read().splitlines() == [script, HOST], \
        ("$0 and the working folder", open(SEEN).read(), script, HOST)
    tokens = replies["tokens"]
    assert tokens["code"] == "0", tokens
    assert [t["store"] for t in json.loads(tokens["method"]["result"])] \
        == ["ESMARTToken GOST E5E5"], tokens
    assert replies["echo"]["code"] == "0", replies["echo"]
    assert replies["echo"]["method"]["result"] == "after the installer", replies["echo"]
    assert not os.path.exists(os.path.join(HOST, "reject_esmart.ini"))
    passed = True
finally:
    if not passed:
        # Before the copy and its log go.
        person.record.leave("the test failed")
    xvfb.terminate()
    xvfb.wait()
    # A copy under a system folder never stays; one in the build folder stays when it failed.
    if passed or PARENT != WORK_PARENT:
        shutil.rmtree(WORK, ignore_errors=True)
print("the ESMART installer through the host: ok")
