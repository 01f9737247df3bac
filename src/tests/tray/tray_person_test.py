#!/usr/bin/env python3
"""The tray icon on a virtual display with a system tray of Debian's (trayer), started by the
test, as a person sees it:
- a host started before the tray shows its icon once the tray is up, and again each time the
  tray goes away and comes back (three times);
- with that host and two started after it, once the watcher's tick has passed exactly one icon
  of the three is on screen, and a host of another program folder keeps its own;
- the menu of that icon, opened with the right button, ends all three hosts with Exit, and the
  host of the other folder goes on;
- 20 hosts started at once before the tray: once it is up and the watchers' ticks have passed,
  exactly one icon is on screen.
Every step waits for its effect, never for a fixed time; the watcher's tick comes about a
minute after a host starts. No window manager is needed: a tray docks its icons itself and the
menu is a pop-up.
Usage: tray_person_test.py BIN_DIR"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "libs", "testing"))
import person  # noqa: E402
from tray_desktop import Tray, icons  # noqa: E402

BIN = sys.argv[1]
if shutil.which("trayer") is None:
    print("tray_person_test: skipped (no trayer)")
    sys.exit(77)

work = tempfile.mkdtemp(prefix="tray-person-")
record = person.record
env = dict(os.environ, HOME=os.path.join(work, "home"),
           XDG_DATA_HOME=os.path.join(work, "home", ".local", "share"),
           XDG_CACHE_HOME=os.path.join(work, "home", ".cache"))
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    env.pop(name, None)
os.makedirs(env["HOME"])


def program_folder(name):
    """A copy of the built program folder: the program, the libraries it finds beside it, its
    modules and shipped files."""
    folder = os.path.join(work, name)
    os.makedirs(os.path.join(folder, "modules"))
    libraries = [entry for entry in os.listdir(BIN)
                 if entry.startswith("lib") and ".so" in entry]
    for entry in ["plugin", "config.json", "style.css", "localization.qm"] + libraries:
        if os.path.exists(os.path.join(BIN, entry)):
            shutil.copy2(os.path.join(BIN, entry), folder)
    for module in ("libquenby.so", "libbrenna.so"):
        shutil.copy2(os.path.join(BIN, "modules", module), os.path.join(folder, "modules"))
    return folder


class Host:
    """One host started as a browser starts it, idle with its pipes open."""

    def __init__(self, folder):
        self.log_path = record.host_log(work)
        with open(self.log_path, "wb") as errors:
            self.process = subprocess.Popen(
                [os.path.join(folder, "plugin"), "chrome-extension://tray-test/"], env=env,
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=errors)
        self.pid = self.process.pid
        self.log = person.GrowingLog(self.log_path, self.process)

    def end(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            assert self.process.wait(person.PERSON_DEADLINE) == 0, self.log_path
        else:
            self.process.stdin.close()


def wait_for(done, what):
    deadline = time.monotonic() + person.PERSON_DEADLINE
    while True:
        result = done()
        if result:
            return result
        assert time.monotonic() < deadline, "waited %d s in vain for %s" % (
            person.PERSON_DEADLINE, what)
        time.sleep(person.POLL)


xvfb = person.virtual_display(env)
if xvfb is None:
    print("tray_person_test: skipped (no Xvfb or xdotool)")
    sys.exit(77)
tray = Tray(env)
hosts = []
try:
    first_folder = program_folder("first")
    other_folder = program_folder("other")

    # A host started while no tray exists makes no icon, and says so.
    early = Host(first_folder)
    hosts.append(early)
    early.log.wait(r"tray: no system tray available", "the host without a tray")
    early.log.wait(r"nmh: chunkStore root", "the host's transport at work")

    # The tray comes, goes and comes back: each time the early host's icon docks in it.
    for round in range(4):
        tray.start()
        wait_for(lambda: icons(env, tray.panel(), [early.pid]) == {early.pid},
                 "the early host's icon in the tray (round %d)" % round)
        record.step("the early host's icon is in the tray (round %d)" % round)
        if round < 3:
            tray.stop()

    # Two more hosts of the same folder and one of another folder: all show their icons at
    # first; after the watchers' ticks only the smallest id of the first folder and the other
    # folder's host do.
    later = [Host(first_folder), Host(first_folder)]
    hosts += later
    other = Host(other_folder)
    hosts.append(other)
    group = [early.pid] + [host.pid for host in later]
    everyone = group + [other.pid]
    # Each shows its icon from its start until its watcher's tick.
    seen = set()

    def all_seen():
        seen.update(icons(env, tray.panel(), everyone))
        return seen == set(everyone)

    wait_for(all_seen, "the icons of the three later hosts")
    wanted = {min(group), other.pid}
    wait_for(lambda: icons(env, tray.panel(), everyone) == wanted,
             "one icon of the first folder and the other folder's icon")
    record.picture("after-the-tick")
    record.step("after the watchers' ticks: icons of %s" % sorted(wanted))

    # The person opens the icon's menu with the right button and chooses Exit, the last item.
    # Should the keys reach the menu before it takes the keyboard, nothing happens, and the
    # person tries again: Exit does nothing more the second time.
    shown = next(host for host in hosts if host.pid == min(group))
    window = icons(env, tray.panel(), [shown.pid], windows=True)[shown.pid]
    deadline = time.monotonic() + person.PERSON_DEADLINE
    while True:
        if tray.popup(shown.pid) is None:
            person.xdotool(env, "mousemove", "--sync", "--window", window, "8", "8")
            person.xdotool(env, "click", "3")
            wait_for(lambda: tray.popup(shown.pid), "the icon's menu")
            record.picture("menu")
        person.xdotool(env, "key", "Up")
        person.xdotool(env, "key", "Return")
        # Exit hides the icon first, then ends the hosts.
        patience = time.monotonic() + person.PATIENCE
        began = False
        while not began and time.monotonic() < patience:
            began = (shown.process.poll() is not None
                     or shown.pid not in icons(env, tray.panel(), [shown.pid]))
            time.sleep(person.POLL)
        if began:
            break
        assert time.monotonic() < deadline, "Exit never ended the host"
        record.picture("exit-without-effect")
        record.step("Exit had no effect for %d s; choosing it again" % person.PATIENCE, loud=True)
    for host in hosts:
        if host.pid in group:
            code = host.process.wait(person.PERSON_DEADLINE)
            assert code in (0, -15), (host.pid, code)
    assert other.process.poll() is None, "the other folder's host ended too"
    assert icons(env, tray.panel(), [other.pid]) == {other.pid}
    record.step("Exit ended the three hosts of the first folder; the other one goes on")
    other.end()
    hosts = []

    # 20 hosts started at once before the tray: once it is up and the ticks have passed, one
    # icon is on screen.
    tray.stop()
    crowd = [Host(first_folder) for _ in range(20)]
    hosts = crowd
    for host in crowd:
        host.log.wait(r"tray: no system tray available", "host %d without a tray" % host.pid)
    tray.start()
    pids = [host.pid for host in crowd]
    wait_for(lambda: icons(env, tray.panel(), pids) == {min(pids)},
             "one icon of the 20 hosts")
    record.picture("one-of-twenty")
    print("tray_person_test: all passed")
finally:
    for host in hosts:
        if host.process.poll() is None:
            host.process.kill()
            host.process.wait()
    tray.stop()
    xvfb.terminate()
    xvfb.wait()
shutil.rmtree(work, ignore_errors=True)
