"""A person at a virtual display who answers the host's dialogs, for the process tests.

`virtual_display(env)` starts Xvfb; `Person(env, actions)` answers the host's dialogs on a
thread of its own; `on_display`, `test_program`, `GrowingLog`, `focus`, `click` and
`window_look` serve a test that plays a person at a program of its own; `record` keeps what a
failing test leaves behind: every conversation's host log, the soft token's trace, the
person's steps with their times, pictures of the display and its window tree, written under
$ORVALEN_TEST_ARTEFACTS/person/ (else the system's temporary folder) when the test ends with
an uncaught exception.

The host's secret prompt says in its log, by its window, when its field holds the keyboard
focus ("is ready for input"), when it begins to check an entry and what became of it. A
person types only into a prompt whose field is ready, and knows from the log whether a Return
began a check: a key that may cost a PIN try is never played again once a check began."""
import contextlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

# How often a person looks at the display, how long they wait at most for anything the host
# does, and how long without an effect before they act again.
POLL = 0.1
PERSON_DEADLINE = 600
PATIENCE = 30
# How long a dialog the host has shown may take to appear on the display: a window that does
# not come within it will not come, and the test fails with the display's picture and its
# window tree.
WINDOW_DEADLINE = 60
# How long the window manager may take to list its probe window before a fresh one is tried.
PROBE_PATIENCE = 10
# How often an entry whose keys were lost is typed again before the person gives up.
RETYPINGS = 3


class Record:
    """What happened in one test, kept for its failure: the steps of its persons, the host
    logs of its conversations, the environment of its display and its pictures."""

    def __init__(self):
        self.started = time.monotonic()
        self.steps = []
        self.host_logs = []
        self.pictures = []
        self.texts = []
        self.env = None
        self.lock = threading.Lock()
        self.left = False

    def step(self, text, loud=False):
        line = "%9.3f %s %s" % (time.monotonic() - self.started,
                                time.strftime("%H:%M:%S"), text)
        with self.lock:
            self.steps.append(line)
        if loud:
            print("person: " + text, file=sys.stderr, flush=True)

    def host_log(self, work):
        """A fresh file for the standard error of the next conversation's client (where the
        host's log goes), in the folder work; the person reads it while the host runs."""
        with self.lock:
            path = os.path.join(work, "host-%d.log" % (len(self.host_logs) + 1))
            self.host_logs.append(path)
        return path

    def current_host_log(self):
        with self.lock:
            return self.host_logs[-1] if self.host_logs else None

    def picture(self, name):
        """Keeps a picture of the display as it is now."""
        if self.env is None:
            return
        png = screenshot(self.env)
        if png is not None:
            with self.lock:
                self.pictures.append(("%02d-%s.png" % (len(self.pictures) + 1, name), png))
            self.step("picture %s taken" % name)

    def window_tree(self, name):
        """Keeps the display's window tree as it is now, with the window manager's list of the
        windows it manages."""
        if self.env is None:
            return
        parts = []
        for command in (["xwininfo", "-root", "-tree"], ["xprop", "-root", "_NET_CLIENT_LIST"]):
            try:
                done = subprocess.run(command, env=self.env, capture_output=True, timeout=60)
                parts.append("$ %s\n%s%s" % (" ".join(command),
                                              done.stdout.decode(errors="replace"),
                                              done.stderr.decode(errors="replace")))
            except (OSError, subprocess.TimeoutExpired) as error:
                parts.append("$ %s\n%r\n" % (" ".join(command), error))
        with self.lock:
            self.texts.append(("%02d-%s.txt" % (len(self.texts) + 1, name), "\n".join(parts)))
        self.step("window tree %s kept" % name)

    def leave(self, why):
        """Writes everything kept into a fresh artefacts folder and says where."""
        with self.lock:
            if self.left:
                return
            self.left = True
        try:
            self.picture("at-the-end")
            self.window_tree("at-the-end")
            root = os.path.join(os.environ.get("ORVALEN_TEST_ARTEFACTS", tempfile.gettempdir()),
                                "person")
            os.makedirs(root, exist_ok=True)
            folder = tempfile.mkdtemp(dir=root, prefix="%s-%s-" % (
                os.path.splitext(os.path.basename(sys.argv[0]))[0], time.strftime("%H%M%S")))
            with open(os.path.join(folder, "steps.txt"), "w") as out:
                out.write("why: %s\n" % why)
                out.write("\n".join(self.steps) + "\n")
            for path in self.host_logs:
                if os.path.exists(path):
                    shutil.copyfile(path, os.path.join(folder, os.path.basename(path)))
            trace = (self.env or {}).get("ORVALEN_SOFTTOKEN_TRACE")
            if trace and os.path.exists(trace):
                shutil.copyfile(trace, os.path.join(folder, "softtoken-trace.txt"))
            for name, png in self.pictures:
                with open(os.path.join(folder, name), "wb") as out:
                    out.write(png)
            for name, text in self.texts:
                with open(os.path.join(folder, name), "w") as out:
                    out.write(text)
            print("person: what happened is kept in " + folder, file=sys.stderr, flush=True)
            self._show(trace)
        except Exception as error:  # the test's own failure matters more
            print("person: the artefacts could not be written: %r" % error, file=sys.stderr)


    def _show(self, trace):
        """Prints the steps, the end of the latest host log and of the trace, for whoever
        sees only the test's output."""
        lines = ["person: steps:"] + ["  " + step for step in self.steps]
        for title, path, count in (("the latest host log", self.current_host_log(), 60),
                                   ("the soft token's trace", trace, 20)):
            if path and os.path.exists(path):
                with open(path, "rb") as text:
                    tail = text.read().decode("utf-8", errors="replace").splitlines()[-count:]
                lines += ["person: the end of %s (%s):" % (title, path)]
                lines += ["  " + line for line in tail]
        print("\n".join(lines), file=sys.stderr, flush=True)


record = Record()
_excepthook = sys.excepthook


def _leave_on_failure(kind, value, traceback):
    if record.env is not None or record.steps:
        record.leave("%s: %s" % (kind.__name__, value))
    _excepthook(kind, value, traceback)


sys.excepthook = _leave_on_failure


def _png(width, height, rgb_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + row for row in rgb_rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                             0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def _xwd_layout(data):
    """Where the pixels of an XWD image of 32 bits a pixel in blue, green, red order (what Xvfb
    keeps in its frame-buffer file for a 24-bit screen) begin, its width, height and bytes a
    line; None for any other layout."""
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits, line = fields[7], fields[11], fields[12]
    if bits != 32 or byte_order != 0 or fields[14:17] != (0xFF0000, 0xFF00, 0xFF):
        return None
    return header_size + 12 * fields[19], width, height, line


def xwd_to_png(data):
    """The PNG of an XWD image that _xwd_layout reads; None for any other layout."""
    layout = _xwd_layout(data)
    if layout is None:
        return None
    start, width, height, line = layout
    rows = []
    for y in range(height):
        row = data[start + y * line:start + y * line + width * 4]
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = row[2::4], row[1::4], row[0::4]
        rows.append(bytes(rgb))
    return _png(width, height, rows)


def screenshot(env):
    """A PNG of the display started by virtual_display(env); None when it cannot be read."""
    path = env.get("ORVALEN_TEST_FRAMEBUFFER")
    try:
        with open(path, "rb") as image:
            return xwd_to_png(image.read())
    except (OSError, TypeError, struct.error, ValueError):
        return None


def window_look(env, window):
    """What window shows on the display started by virtual_display(env) now: the frame
    buffer's bytes of the place it covers; None when the window or the display cannot be
    read."""
    words = xdotool(env, "getwindowgeometry", "--shell", window)
    place = dict(word.split("=", 1) for word in words or () if "=" in word)
    try:
        with open(env["ORVALEN_TEST_FRAMEBUFFER"], "rb") as image:
            data = image.read()
        x, y, width, height = (int(place[name]) for name in ("X", "Y", "WIDTH", "HEIGHT"))
        layout = _xwd_layout(data)
    except (OSError, KeyError, ValueError, struct.error):
        return None
    if layout is None:
        return None
    start, screen_width, screen_height, line = layout
    left, right = max(x, 0), min(x + width, screen_width)
    return b"".join(data[start + row * line + left * 4:start + row * line + right * 4]
                    for row in range(max(y, 0), min(y + height, screen_height)))


def virtual_display(env, size="1024x768"):
    """Starts Xvfb on a free display number with a screen of size (width x height), puts it
    into env (with Qt's OpenGL integration off), and hands back the process once it answers
    clients; None when Xvfb or xdotool is missing. The server keeps its screen in a file, from
    which the record takes its pictures."""
    if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
        return None
    screen = tempfile.mkdtemp(prefix="person-screen-")
    # Xvfb picks a free display itself and writes its number once it accepts clients, so
    # tests running side by side never share or race for one. Without -noreset the server
    # resets whenever its last client leaves (an xdotool call, a host between two
    # conversations), and a host that connects during the reset fails to start.
    for _ in range(3):
        ready_read, ready_write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(ready_write), "-noreset", "-screen",
                                 "0", size + "x24", "-nolisten", "tcp", "-fbdir", screen],
                                pass_fds=(ready_write,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(ready_write)
        with os.fdopen(ready_read) as ready:
            number = ready.readline().strip()
        if number:
            break
        # The server ended before it took a display: start another one.
        xvfb.wait()
    assert number, "Xvfb did not start"
    env["DISPLAY"] = ":" + number
    # The host draws widgets only. With Qt's GLX integration every window it makes on Xvfb
    # loads Mesa's software driver, which keeps an allocation past its own unloading at exit:
    # a leak that LeakSanitizer can neither attribute nor suppress.
    env["QT_XCB_GL_INTEGRATION"] = "none"
    env["ORVALEN_TEST_FRAMEBUFFER"] = os.path.join(screen, "Xvfb_screen0")
    record.env = env
    record.step("Xvfb on :%s" % number)
    deadline = time.monotonic() + PERSON_DEADLINE
    while xdotool(env, "getmouselocation") is None:
        assert time.monotonic() < deadline, "Xvfb on :%s answers no client" % number
        time.sleep(POLL)
    return xvfb


def window_manager(env):
    """Starts openbox on the display in env and hands back the process once it manages windows:
    it names itself on the root window, and a probe window of the test's own, mapped, is listed
    among the windows it manages, then withdrawn. openbox names itself before it is ready for
    every map: a window mapped in between can stay unmapped for good. None when openbox, xprop
    or xmessage is missing."""
    if any(shutil.which(tool) is None for tool in ("openbox", "xprop", "xmessage")):
        return None
    manager = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + PERSON_DEADLINE
    while True:
        done = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                              capture_output=True, timeout=60)
        if b"window id" in done.stdout:
            break
        assert manager.poll() is None, "openbox ended with %s" % manager.returncode
        assert time.monotonic() < deadline, "openbox did not take the display"
        time.sleep(POLL)
    record.step("openbox names itself on the root window")
    attempt = 0
    while not _probe_managed(env, attempt + 1, manager):
        attempt += 1
        record.step("openbox did not list probe window %d; trying a fresh one" % attempt,
                    loud=True)
        assert time.monotonic() < deadline, "openbox managed no probe window"
    record.step("openbox manages the display")
    return manager


def managed_windows(env):
    """The windows the window manager lists as managed (_NET_CLIENT_LIST) as numbers; None when
    the root window could not be read."""
    try:
        done = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST"], env=env,
                              capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        return None
    return {int(word, 16) for word in re.findall(rb"0x[0-9a-fA-F]+", done.stdout)}


def _probe_managed(env, attempt, manager):
    """Maps a probe window and waits until the window manager lists it; then withdraws it and
    waits until the manager has let it go. False when it was not listed within the patience,
    which grows with each attempt, as a busy machine may need."""
    name = "person-probe-%d-%d" % (os.getpid(), attempt)
    probe = subprocess.Popen(["xmessage", "-name", name, "a window of the test's own"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    windows = set()
    try:
        patience = time.monotonic() + PROBE_PATIENCE * attempt
        while True:
            assert manager.poll() is None, "openbox ended with %s" % manager.returncode
            assert probe.poll() is None, "xmessage ended with %s" % probe.returncode
            windows = {int(window) for window in
                       xdotool(env, "search", "--classname", "^%s$" % name) or ()}
            managed = managed_windows(env)
            if managed is not None and windows & managed:
                record.step("openbox lists probe window %s" % sorted(windows))
                break
            if time.monotonic() > patience:
                return False
            time.sleep(POLL)
    finally:
        probe.terminate()
        probe.wait()
    deadline = time.monotonic() + PERSON_DEADLINE
    while True:
        managed = managed_windows(env)
        if managed is not None and not windows & managed:
            return True
        assert time.monotonic() < deadline, "openbox keeps the withdrawn probe window"
        time.sleep(POLL)


def xdotool(env, *arguments):
    """The words xdotool printed, or None when it failed: a window it named has gone
    ("BadWindow"), or it did not end in time. A search that finds nothing is no failure."""
    try:
        done = subprocess.run(["xdotool", *arguments], env=env, capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0 and (arguments[0] != "search" or done.stderr.strip()):
        return None
    return [word.decode() for word in done.stdout.split()]


# What the host's log says when it shows a signing dialog (its window exists then, not
# necessarily on the display).
DIALOG_SHOWN = r"ui: the signing dialog in window (\d+) is shown"


class GrowingLog:
    """A log that a running program writes (child, a subprocess.Popen): waits for lines that
    appear after the ones already read."""

    def __init__(self, path, child):
        self.path = path
        self.child = child
        self.read = 0

    def lines(self):
        with open(self.path, "rb") as log:
            text = log.read().decode("utf-8", errors="replace")
        # A line still being written is left for the next look.
        return text.split("\n")[:-1]

    def wait(self, pattern, what):
        """The match of the first line after those read that matches pattern."""
        return self._wait(pattern, what, None)

    def wait_for_dialog(self, pattern, what):
        """wait(pattern, what) for a line that tells of a signing dialog's window on the display
        (it takes the keys, say). The host's work before it shows the dialog may take long;
        once it says that it shows one, the window has WINDOW_DEADLINE to appear, else the test
        fails with the display's picture and window tree."""
        return self._wait(pattern, what, re.compile(DIALOG_SHOWN))

    def _wait(self, pattern, what, shown):
        expression = re.compile(pattern)
        deadline = time.monotonic() + PERSON_DEADLINE
        shown_at = None
        while True:
            lines = self.lines()
            for index in range(self.read, len(lines)):
                found = expression.search(lines[index])
                if found:
                    self.read = index + 1
                    record.step("seen: %s" % what)
                    return found
                if shown is not None and shown_at is None:
                    dialog = shown.search(lines[index])
                    if dialog:
                        shown_at = time.monotonic()
                        record.step("the host shows the dialog in window %s" % dialog.group(1))
            assert self.child.poll() is None, "the program ended (exit code %s) before %s" % (
                self.child.returncode, what)
            if shown_at is not None and time.monotonic() > shown_at + WINDOW_DEADLINE:
                record.picture("dialog-not-seen")
                record.window_tree("dialog-not-seen")
                raise AssertionError("the host showed a dialog %d s ago, and the log still "
                                     "tells of no %s" % (WINDOW_DEADLINE, what))
            assert time.monotonic() < deadline, "waited %d s in vain for %s" % (
                PERSON_DEADLINE, what)
            time.sleep(POLL)

    def latest(self, pattern):
        """The match of the last line written so far that matches pattern; None when none."""
        expression = re.compile(pattern)
        for line in reversed(self.lines()):
            found = expression.search(line)
            if found:
                return found
        return None


def focus(env, window):
    """Gives window the X input focus and waits until it has it."""
    deadline = time.monotonic() + PERSON_DEADLINE
    while xdotool(env, "getwindowfocus") != [window]:
        xdotool(env, "windowactivate", "--sync", window)
        xdotool(env, "windowfocus", "--sync", window)
        assert time.monotonic() < deadline, "window %s never took the focus" % window
        time.sleep(POLL)


def click(env, window, x, y, to=None):
    """A press of the left button at x,y of window and its release there, or at to (a pair
    x,y of the same window): the pointer is moved, and there, before each button event."""
    assert xdotool(env, "mousemove", "--sync", "--window", window, str(x), str(y)) is not None, \
        "the pointer cannot be moved onto window %s" % window
    xdotool(env, "mousedown", "1")
    if to is not None:
        xdotool(env, "mousemove", "--sync", "--window", window, str(to[0]), str(to[1]))
    xdotool(env, "mouseup", "1")


def on_display(size, body, base=None):
    """Runs body(env) for a test that plays a person at a program of its own, on a fresh
    virtual display of size with openbox managing it, with Qt told to use it ("xcb"); env is
    base (else this process's environment) with the display added. Hands back 0, or 77
    (skipped) when no display can be made; on failure the record is left while the display
    still runs, so that its last picture shows what was there."""
    env = dict(os.environ if base is None else base)
    xvfb = virtual_display(env, size)
    if xvfb is None:
        print("skipped: Xvfb or xdotool is missing")
        return 77
    manager = window_manager(env)
    env.update(ORVALEN_TEST_QPA="xcb")
    try:
        body(env)
        return 0
    except BaseException as error:
        record.leave("%s: %s" % (type(error).__name__, error))
        raise
    finally:
        for process in (manager, xvfb):
            if process is not None:
                process.terminate()
                process.wait()


@contextlib.contextmanager
def test_program(env, work, program, test):
    """Runs one (disabled) GoogleTest test of program on the display of env, its output into
    a fresh host log of the record in the folder work, and yields the GrowingLog of it. When
    the body ends, the test must end passed; a test still running when the body fails is
    ended."""
    log_path = record.host_log(work)
    with open(log_path, "wb") as log_file:
        child = subprocess.Popen(
            [program, "--gtest_also_run_disabled_tests", "--gtest_filter=" + test], env=env,
            stdin=subprocess.DEVNULL, stdout=log_file, stderr=subprocess.STDOUT)
    try:
        yield GrowingLog(log_path, child)
        assert child.wait(timeout=PERSON_DEADLINE) == 0, \
            "the dialog's program ended with exit code %d" % child.returncode
        with open(log_path, "rb") as log_file:
            assert b"[  PASSED  ] 1 test" in log_file.read(), "the dialog's test did not pass"
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


class PromptLog:
    """What the host's log says of the secret prompt in one window: its lines in order."""

    def __init__(self, path, window):
        self.path = path
        self.marker = "ui: the secret prompt in window %s " % window

    def lines(self):
        if self.path is None:
            return []
        try:
            with open(self.path, "rb") as log:
                text = log.read().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return []
        # A line still being written is left for the next look.
        return [line.split(self.marker, 1)[1] for line in text.split("\n")[:-1]
                if self.marker in line]

    def ready(self):
        """The field holds the keyboard focus now (the latest focus line says so)."""
        for line in reversed(self.lines()):
            if line == "is ready for input":
                return True
            if line == "lost the input focus":
                return False
        return False

    def checks(self):
        return sum(1 for line in self.lines() if line.startswith("checks "))

    def outcomes(self):
        return sum(1 for line in self.lines()
                   if line in ("refused the entry", "accepted the entry")
                   or line.startswith("ends:"))


class Person:
    """A person at the virtual display who answers the host's dialogs, on a thread of its own:
    `actions` holds one list of keys (text, or "key:<name>") for each dialog, in the order the
    host shows them. `finish()` after the conversation ends the wait for dialogs that did not
    come and hands back how many were answered. With `prompts` (the default) every dialog is
    the host's secret prompt, followed through the host's log; otherwise a dialog is followed
    by its window alone (a question box, which takes one answer).

    Every step waits for the effect of the one before, never for a fixed time. A dialog is a
    window of the host that this person has not seen before (a window of an earlier host may
    still be listed while the server tears it down). Keys go to it once it is mapped and holds
    the X input focus and, for a prompt, once the host says that its field holds the keyboard
    focus; a window that vanishes first is looked for again. Return is done once the prompt
    began to check the entry and the check ended, or the window has gone; Escape once the
    window has gone; the next dialog is awaited once this one has gone. Other keys reach the
    focused widget in order and have no effect anyone needs to see.

    When Return has had no effect for a long while, the prompt is still there and no check
    began, the entry may not have reached the field: the field is emptied and the text typed
    since the dialog or the last check is typed again before Return. The same when the prompt
    checked an empty entry although text was typed: an empty entry is refused without asking
    the token. Once a check of an entry began, nothing is played again: a second entry could
    cost a PIN try. Escape is played again while the window stays, as it can do no more than
    the first."""

    def __init__(self, env, actions, prompts=True):
        self.env = env
        self.actions = [list(keys) for keys in actions]
        self.prompts = prompts
        self.answered = 0
        self.failure = None
        self.stopped = threading.Event()
        record.env = record.env or env
        # Windows are known by their id and their process: a later host may be given the id
        # of a window an earlier one had.
        self.seen = set(self._wait(self._listing, what="a listing of the display")[0])
        record.step("person for %d dialog(s); windows already there: %s"
                    % (len(self.actions), sorted(self.seen)))
        self.thread = threading.Thread(target=self._play, daemon=True)
        self.thread.start()

    def finish(self):
        """Called once the conversation has ended: stops waiting for more dialogs, and hands
        back the number of dialogs answered."""
        self.stopped.set()
        self.thread.join(PERSON_DEADLINE)
        assert not self.thread.is_alive(), "the person is still at the display"
        if self.failure is not None:
            raise self.failure
        return self.answered

    def _play(self):
        try:
            for keys in self.actions:
                window = self._answer(keys)
                if window is None:
                    return
                self.answered += 1
        except BaseException as error:  # handed to finish()
            record.step("gave up: %s" % error, loud=True)
            record.picture("gave-up")
            self.failure = error

    def _windows(self):
        """The host's mapped windows as (id, pid), topmost last; None when the display could
        not be read just now. A window that goes while it is asked for its process is left
        out: it is no dialog to answer."""
        found = xdotool(self.env, "search", "--onlyvisible", "--classname", "plugin")
        if found is None:
            return None
        windows = []
        for window in found:
            pid = xdotool(self.env, "getwindowpid", window)
            if pid:
                windows.append((window, pid[0]))
        return windows

    def _listing(self):
        """_windows() in a list, so that no window at all is an answer too."""
        windows = self._windows()
        return None if windows is None else [windows]

    def _visible(self, window):
        """Whether window is still mapped; None when the display could not be read."""
        found = xdotool(self.env, "search", "--onlyvisible", "--classname", "plugin")
        return None if found is None else window in found

    def _wait(self, done, until=None, what="the host"):
        """Polls done() until it answers something true, which it hands back, or until until()
        does (None); raises when the deadline passes."""
        deadline = time.monotonic() + PERSON_DEADLINE
        while True:
            result = done()
            if result:
                return result
            if until is not None and until():
                return None
            assert time.monotonic() < deadline, "waited %d s in vain for %s" % (
                PERSON_DEADLINE, what)
            time.sleep(POLL)

    def _new_dialog(self):
        windows = self._windows()
        if windows is None:
            return None
        fresh = [each for each in windows if each not in self.seen]
        return fresh[-1] if fresh else None

    def _ready(self, window, log):
        """True once window holds the X input focus and, for a prompt, its field the keyboard
        focus; False when the window has gone first."""
        def ready():
            visible = self._visible(window)
            if visible is False:
                return "gone"
            if not visible:
                return None
            if xdotool(self.env, "getwindowfocus") != [window]:
                xdotool(self.env, "windowfocus", "--sync", window)
                return None
            if log is not None and not log.ready():
                return None
            return "ready"
        return self._wait(ready, what="window %s to be ready for input" % window) == "ready"

    def _press(self, key):
        """One key or text, to the window that holds the input focus."""
        if key.startswith("key:"):
            return xdotool(self.env, "key", key[4:]) is not None
        return xdotool(self.env, "type", "--delay", "20", key) is not None

    def _answer(self, keys):
        """Plays keys on the next dialog; the dialog's window, None when stopped first."""
        while True:
            dialog = self._wait(self._new_dialog, self.stopped.is_set, what="a new dialog")
            if dialog is None:
                record.step("no more dialogs wanted")
                return None
            self.seen.add(dialog)
            window = dialog[0]
            log = PromptLog(record.current_host_log(), window) if self.prompts else None
            record.step("dialog: window %s of process %s" % dialog)
            if self._ready(window, log):
                break
            record.step("window %s went before it was ready; looking again" % window,
                        loud=True)
        typed = []
        for index, key in enumerate(keys):
            # The first key waits for the field to be ready, and so does text, which goes to
            # the field; other keys go to whatever holds the focus (Tab moves it on).
            waits_for_field = index == 0 or not key.startswith("key:")
            if not self._ready(window, log if waits_for_field else None):
                # The dialog ended before this key (say, a PIN taken earlier than planned).
                record.step("window %s went before %s" % (window, shown(key)), loud=True)
                return window
            checks = log.checks() if log is not None else 0
            record.step("window %s ready; %s" % (window, shown(key)))
            self._press(key)
            if key == "key:Return":
                self._returned(window, log, checks, typed)
                typed = []
            elif key == "key:Escape":
                self._escaped(window)
            elif not key.startswith("key:"):
                typed.append(key)
        # The next dialog is a new window: this one goes first.
        self._wait(lambda: self._visible(window) is False, what="window %s to go" % window)
        record.step("window %s gone" % window)
        return window

    def _returned(self, window, log, checks, typed, retyped=0):
        """Waits for the effect of Return on window: the prompt began a check and ended it, or
        the window went. A Return that began no check is played again with the text typed
        before it, once the field is emptied; a question box takes Return again."""
        deadline = time.monotonic() + PERSON_DEADLINE

        def gone():
            return self._visible(window) is False

        def began():
            return gone() or (log is not None and log.checks() > checks)

        while True:
            patience = time.monotonic() + PATIENCE
            if self._wait(began, lambda: time.monotonic() > patience, what="a check"):
                break
            assert time.monotonic() < deadline, "Return had no effect on window %s" % window
            record.picture("return-without-effect")
            if not self._ready(window, log):
                return
            if log is None:
                # A question box takes one answer: a second Return does no more than the first.
                record.step("Return had no effect on window %s for %d s; playing it again"
                            % (window, PATIENCE), loud=True)
            elif log.checks() > checks:
                break
            else:
                record.step("Return began no check in window %s for %d s; emptying the field "
                            "and typing the entry again" % (window, PATIENCE), loud=True)
                for key in ("key:ctrl+a", "key:BackSpace", *typed):
                    self._press(key)
            self._press("key:Return")
        if log is None or gone():
            record.step("Return: window %s gone" % window)
            return
        record.step("Return: window %s checks the entry" % window)
        # Whatever the check makes of the entry, the prompt says so or goes.
        self._wait(lambda: gone() or log.outcomes() >= log.checks(),
                   what="the end of the check in window %s" % window)
        record.step("Return: the check in window %s ended (%s)" % (
            window, "window gone" if gone() else log.lines()[-1]))
        checked = [line for line in log.lines() if line.startswith("checks ")]
        if typed and not gone() and checked[-1] == "checks an empty entry":
            assert retyped < RETYPINGS, "window %s checked an empty entry %d times although " \
                "one was typed each time" % (window, retyped + 1)
            # The field was empty although an entry was typed: the keys were lost. An empty
            # entry is refused without asking the token, so typing it again costs no try.
            record.step("window %s checked an empty entry although one was typed; typing it "
                        "again" % window, loud=True)
            if not self._ready(window, log):
                return
            checks = log.checks()
            for key in ("key:ctrl+a", "key:BackSpace", *typed):
                self._press(key)
            self._press("key:Return")
            self._returned(window, log, checks, typed, retyped + 1)

    def _escaped(self, window):
        """Waits until window has gone after Escape, playing it again while it stays."""
        deadline = time.monotonic() + PERSON_DEADLINE
        while True:
            patience = time.monotonic() + PATIENCE
            if self._wait(lambda: self._visible(window) is False,
                          lambda: time.monotonic() > patience, what="window %s to go" % window):
                record.step("Escape: window %s gone" % window)
                return
            assert time.monotonic() < deadline, "Escape had no effect on window %s" % window
            record.picture("escape-without-effect")
            record.step("Escape had no effect on window %s for %d s; playing it again"
                        % (window, PATIENCE), loud=True)
            if self._ready(window, None):
                self._press("key:Escape")


def shown(key):
    """A key as the record shows it: names of keys, never typed text."""
    return key if key.startswith("key:") else "text of %d characters" % len(key)
