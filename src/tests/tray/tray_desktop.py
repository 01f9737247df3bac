"""A system tray on a virtual display for the tray's person test: Debian's trayer, started and
stopped by the test, and what a person sees in it (which processes have an icon there)."""
import re
import subprocess
import time

import person

# The ids and names of the windows under a window, as xwininfo -tree lists them.
_TREE_LINE = re.compile(r"^\s*(0x[0-9a-f]+) ")


class Tray:
    """trayer at the top right of the display in env."""

    def __init__(self, env):
        self.env = env
        self.process = None

    def start(self):
        """Starts the tray and waits until its panel is on the display."""
        assert self.process is None
        self.process = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
             "--heighttype", "pixel", "--height", "32", "--transparent", "false",
             "--SetDockType", "false", "--SetPartialStrut", "false"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + person.PERSON_DEADLINE
        while self.panel() is None:
            assert self.process.poll() is None, "trayer ended with %s" % self.process.returncode
            assert time.monotonic() < deadline, "trayer's panel never came"
            time.sleep(person.POLL)
        person.record.step("the tray is up")

    def stop(self):
        """Ends the tray and waits until its panel has gone."""
        if self.process is None:
            return
        self.process.terminate()
        self.process.wait(person.PERSON_DEADLINE)
        self.process = None
        deadline = time.monotonic() + person.PERSON_DEADLINE
        while self.panel() is not None:
            assert time.monotonic() < deadline, "trayer's panel stays"
            time.sleep(person.POLL)
        person.record.step("the tray has gone")

    def panel(self):
        """The id of the tray's visible panel window; None when there is none."""
        found = person.xdotool(self.env, "search", "--onlyvisible", "--class", "trayer")
        for window in found or ():
            words = person.xdotool(self.env, "getwindowname", window)
            if words == ["panel"]:
                return window
        return None

    def popup(self, pid):
        """A visible window of process pid that is not in the tray: its menu; None when there
        is none."""
        panel = self.panel()
        docked = _descendants(self.env, panel) if panel else set()
        for window in person.xdotool(self.env, "search", "--onlyvisible", "--pid",
                                     str(pid)) or ():
            if int(window) not in docked:
                return window
        return None


def _descendants(env, window):
    """The ids of the windows under window."""
    done = subprocess.run(["xwininfo", "-tree", "-id", str(window)], env=env,
                          capture_output=True, text=True, timeout=60)
    found = set()
    for line in done.stdout.splitlines()[1:]:
        match = _TREE_LINE.match(line)
        if match:
            found.add(int(match.group(1), 16))
    return found


def icons(env, panel, pids, windows=False):
    """Which of the processes pids have a visible icon in the tray whose panel is panel: a set
    of ids, or with windows a map from id to the icon's window."""
    if panel is None:
        return {} if windows else set()
    docked = _descendants(env, panel)
    shown = {}
    for pid in pids:
        for window in person.xdotool(env, "search", "--onlyvisible", "--pid", str(pid)) or ():
            if int(window) in docked:
                shown[pid] = window
    return shown if windows else set(shown)
