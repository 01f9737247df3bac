#!/usr/bin/env python3
"""A person chooses a certificate in the signing dialog with the keyboard alone, on a virtual
display of 1280x1024 with a window manager: Space on "Choose certificate", part of the expired
owner's name typed into the search, Down until the marked row is the current one, Return; the
card then shows that certificate. The dialog is ui_tests' PersonAtTheMenu test, whose log says
what the dialog and its menu are ready for and what each key did; the person presses a key
only once the one before has shown its effect there. On failure the log, the steps and
pictures of the display are kept, as by every person test. Usage: person_at_the_menu_test.py
UI_TESTS"""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import person  # noqa: E402

UI_TESTS = sys.argv[1]
TEST = "PersonAtTheMenu.DISABLED_ChoosesTheExpiredCertificateByKeyboard"
# Part of the expired certificate's owner ("Carol Expired"), as a person would type it.
TYPED = "Expir"
EXPIRED_SERIAL = "02"


class Log:
    """The dialog's log as it grows: waits for lines that appear after the ones already read."""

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
        expression = re.compile(pattern)
        deadline = time.monotonic() + person.PERSON_DEADLINE
        while True:
            lines = self.lines()
            for index in range(self.read, len(lines)):
                found = expression.search(lines[index])
                if found:
                    self.read = index + 1
                    person.record.step("seen: %s" % what)
                    return found
            assert self.child.poll() is None, "the dialog's program ended (exit code %s) " \
                "before %s" % (self.child.returncode, what)
            assert time.monotonic() < deadline, "waited %d s in vain for %s" % (
                person.PERSON_DEADLINE, what)
            time.sleep(person.POLL)


def focus(env, window):
    """Gives window the X input focus and waits until it has it."""
    deadline = time.monotonic() + person.PERSON_DEADLINE
    while person.xdotool(env, "getwindowfocus") != [window]:
        person.xdotool(env, "windowactivate", "--sync", window)
        person.xdotool(env, "windowfocus", "--sync", window)
        assert time.monotonic() < deadline, "window %s never took the focus" % window
        time.sleep(person.POLL)


def main():
    env = dict(os.environ)
    xvfb = person.virtual_display(env, "1280x1024")
    if xvfb is None:
        print("skipped: Xvfb or xdotool is missing")
        return 77
    manager = person.window_manager(env)
    work = tempfile.mkdtemp(prefix="menu-person-")
    seen = os.path.join(work, "card-seen")
    env.update(ORVALEN_TEST_QPA="xcb", ORVALEN_PERSON_DONE=seen)
    log_path = person.record.host_log(work)
    child = None
    try:
        with open(log_path, "wb") as log_file:
            child = subprocess.Popen(
                [UI_TESTS, "--gtest_also_run_disabled_tests", "--gtest_filter=" + TEST], env=env,
                stdin=subprocess.DEVNULL, stdout=log_file, stderr=subprocess.STDOUT)
        log = Log(log_path, child)
        dialog = log.wait(r"ui: the signing dialog in window (\d+) is ready for the "
                          r"certificate choice", "the dialog ready for the choice").group(1)
        focus(env, dialog)
        person.record.picture("dialog")
        person.record.step("Space on Choose certificate")
        person.xdotool(env, "key", "space")
        menu = log.wait(r"ui: the certificate menu in window (\d+) is ready for input",
                        "the menu's search field ready").group(1)
        person.record.step("typing part of the expired owner's name")
        person.xdotool(env, "type", "--delay", "20", TYPED)
        marked = log.wait(r"ui: the certificate menu in window %s marks 1 of \d+ certificates, "
                          r"the first in row (\d+)" % menu, "one row marked")
        row = int(marked.group(1))
        person.record.picture("marked")
        for current in range(row + 1):
            person.record.step("Down")
            person.xdotool(env, "key", "Down")
            log.wait(r"ui: the certificate menu in window %s has row %d current" % (menu, current),
                     "row %d current" % current)
        person.record.step("Return")
        person.xdotool(env, "key", "Return")
        log.wait(r"ui: the signing dialog in window %s shows the certificate with serial number "
                 r"%s" % (dialog, EXPIRED_SERIAL), "the card of the expired certificate")
        person.record.picture("card")
        assert person.screenshot(env) is not None, "the display cannot be pictured"
        open(seen, "w").close()
        assert child.wait(timeout=person.PERSON_DEADLINE) == 0, \
            "the dialog's program ended with exit code %d" % child.returncode
        with open(log_path, "rb") as log_file:
            assert b"[  PASSED  ] 1 test" in log_file.read(), "the dialog's test did not pass"
        print("the person chose the expired certificate with the keyboard alone")
        return 0
    except BaseException as error:
        # Kept while the display still runs, so that its last picture shows what was there.
        person.record.leave("%s: %s" % (type(error).__name__, error))
        raise
    finally:
        if child is not None and child.poll() is None:
            child.kill()
            child.wait()
        for process in (manager, xvfb):
            if process is not None:
                process.terminate()
                process.wait()


sys.exit(main())
