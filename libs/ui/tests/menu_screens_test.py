#!/usr/bin/env python3
"""The certificate menu and the dialogs on screens with real windows: the menu and dialog tests
of ui_tests run on virtual X displays of 1280x1024 and of 800x600, each with a window manager
(openbox) that frames the windows, so that the menu, the dialogs and their frames are measured
against the screens a person has. Usage: menu_screens_test.py UI_TESTS"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import person  # noqa: E402

UI_TESTS = sys.argv[1]
TESTS = "CertificateMenuTest.*:PortalEdition.*"
# A whole run of the tests on a busy machine with the sanitizers takes a few minutes.
RUN_LIMIT = 1200


def run_on(size):
    env = dict(os.environ)
    xvfb = person.virtual_display(env, size)
    if xvfb is None:
        print("skipped: Xvfb or xdotool is missing")
        sys.exit(77)
    manager = person.window_manager(env)
    try:
        env["ORVALEN_TEST_QPA"] = "xcb"
        if manager is not None:
            env["ORVALEN_TEST_WINDOW_MANAGER"] = "1"
        person.record.step("ui_tests on %s%s" % (size, " with openbox" if manager else ""))
        done = subprocess.run([UI_TESTS, "--gtest_filter=" + TESTS], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_LIMIT)
        output = done.stdout.decode("utf-8", errors="replace")
        errors = done.stderr.decode("utf-8", errors="replace")
        if done.returncode != 0 or "[  PASSED  ]" not in output:
            person.record.picture("failed-on-%s" % size)
            print("ui_tests on %s: exit code %d\n--- standard output ---\n%s\n"
                  "--- standard error ---\n%s" % (size, done.returncode, output, errors),
                  file=sys.stderr)
            raise AssertionError("ui_tests on %s exited %d" % (size, done.returncode))
        print("on %s: %s" % (size, [line for line in output.splitlines()
                                     if "[  PASSED  ]" in line][-1]))
    finally:
        for process in (manager, xvfb):
            if process is not None:
                process.terminate()
                process.wait()


for screen in sys.argv[2:] or ("1280x1024", "800x600"):
    run_on(screen)
