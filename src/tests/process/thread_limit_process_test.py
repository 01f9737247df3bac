#!/usr/bin/env python3
"""The real host under a thread limit (RLIMIT_NPROC of an unused uid, so that no other
process counts towards it): from a limit of one thread up to the first limit at which the host
answers, every host that cannot start a thread it needs ends by itself with a non-zero exit
code, with its input left open, and at least one of them is the transport's; SIGTERM at each
step of the start-up (each one seen in the log or on standard output, never timed) ends the
host, under the limit that stops the transport too.
Usage: thread_limit_process_test.py BIN_DIR"""
import atexit
import os
import pwd
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_pipes  # noqa: E402
from host_pipes import DEADLINE, request, run_host  # noqa: E402

if os.geteuid() != 0:
    host_pipes.skip("starting the host as another user needs root")
BIN = sys.argv[1]


def unused_uid():
    """A uid that no account names and no process has."""
    taken = {entry.pw_uid for entry in pwd.getpwall()}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                taken.add(os.stat("/proc/" + name).st_uid)
            except OSError:
                pass
    for uid in range(61000 + os.getpid() % 3000, 65000):
        if uid not in taken:
            return uid
    host_pipes.skip("no unused uid")


UID = unused_uid()
WORK = tempfile.mkdtemp()
atexit.register(shutil.rmtree, WORK, True)
os.chmod(WORK, 0o755)
bin_dir = host_pipes.private_bin(BIN, os.path.join(WORK, "bin"))
for base, folders, files in os.walk(bin_dir):
    for name in folders:
        os.chmod(os.path.join(base, name), 0o755)
os.chmod(bin_dir, 0o755)
home = os.path.join(WORK, "home")
os.makedirs(home, mode=0o700)
os.chown(home, UID, UID)
ENV = host_pipes.headless(dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "share"),
                               XDG_CACHE_HOME=os.path.join(home, "cache"),
                               ORVALEN_WINCRYPT_ROOT=os.path.join(home, "wincrypt"),
                               LD_LIBRARY_PATH=bin_dir))
ECHO = request("echo", "system", "echo", "still answered")
TRANSPORT_FAILURES = ("the transport's thread cannot be started",
                      "nmh: the worker thread cannot be started")


def as_user(limit=None):
    def prepare():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
    return dict(user=UID, group=UID, extra_groups=[], preexec_fn=prepare)


class Started:
    """A host started as UID under `limit` threads, its input left open; each output pipe
    drained by a thread of its own into a buffer that `wait_for` watches."""

    def __init__(self, limit=None):
        self.process = subprocess.Popen(
            [os.path.join(bin_dir, "plugin"), "chrome-extension://test/"], env=ENV,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            **as_user(limit))
        self.changed = threading.Condition()
        self.output = {"stdout": b"", "stderr": b""}
        self.ended = {"stdout": False, "stderr": False}
        self.readers = [threading.Thread(target=self._drain, args=(name,), daemon=True)
                        for name in self.output]
        for reader in self.readers:
            reader.start()

    def _drain(self, name):
        pipe = getattr(self.process, name)
        while True:
            data = os.read(pipe.fileno(), 65536)
            with self.changed:
                if not data:
                    self.ended[name] = True
                else:
                    self.output[name] += data
                self.changed.notify_all()
            if not data:
                return

    def wait_for(self, seen):
        """Waits until seen(stdout, stderr) holds or both pipes ended; answers whether it held."""
        with self.changed:
            self.changed.wait_for(lambda: seen(self.output["stdout"], self.output["stderr"])
                                  or all(self.ended.values()), timeout=DEADLINE)
            return seen(self.output["stdout"], self.output["stderr"])

    def frames(self):
        try:
            return host_pipes.split_frames(self.output["stdout"])
        except AssertionError:
            return []

    def log(self):
        return self.output["stderr"].decode(errors="replace")

    def end(self):
        """Waits for the host to end; answers its exit code (minus the signal that ended it)."""
        try:
            code = self.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the host did not end: " + self.log()[-3000:])
        for reader in self.readers:
            reader.join(DEADLINE)
        self.process.stdin.close()
        return code


def has_frames(count):
    def seen(stdout, _):
        try:
            return len(host_pipes.split_frames(stdout)) >= count
        except AssertionError:
            return False
    return seen


def has_log(line):
    return lambda _, stderr: line.encode() in stderr


# Each limit with the input left open: a host that cannot go on must end by itself.
transport_limit = None
for limit in range(1, 40):
    host = Started(limit)
    host.process.stdin.write(host_pipes.frame(ECHO))
    host.process.stdin.flush()
    if host.wait_for(lambda stdout, _: b'"id":"echo"' in stdout):
        host.process.stdin.close()
        assert host.end() == 0, host.log()[-3000:]
        print("limit %d: the host answers" % limit)
        break
    code = host.end()
    log = host.log()
    assert code != 0, (limit, code, log[-3000:])
    assert "Resource temporarily unavailable" in log or "cannot be started" in log, \
        (limit, log[-3000:])
    if any(failure in log for failure in TRANSPORT_FAILURES):
        transport_limit = limit
    print("limit %d: ended by itself with %d" % (limit, code))
else:
    raise AssertionError("the host never answered under a thread limit below 40")
assert transport_limit is not None, "no limit stopped the transport's thread alone"


# SIGTERM at each step of the start-up ends the host, input open all the while.
STEPS = [("log", "start core"), ("log", "process relevance config.json.user"),
         ("log", "session: set style"), ("frames", 1), ("frames", 3)]
for limit in (None, transport_limit):
    for kind, what in STEPS:
        host = Started(limit)
        reached = host.wait_for(has_log(what) if kind == "log" else has_frames(what))
        # Under the limit the host may end before a later step: it ended by itself then.
        assert reached or limit is not None, (kind, what, host.log()[-3000:])
        host.process.send_signal(signal.SIGTERM)
        code = host.end()
        assert code in (0, 1, -signal.SIGTERM), (limit, kind, what, code, host.log()[-3000:])
        print("limit %s, %s %s: SIGTERM ended the host with %d" % (limit, kind, what, code))
