#!/usr/bin/env python3
"""A dialog whose window the window manager never maps is shown again: ui_tests'
DialogOnTheDisplay test on a virtual display without a window manager, where the test plays
one that loses the first map of every window. On failure the log, the steps and a picture of
the display are kept, as by every person test. Usage: dialog_map_test.py UI_TESTS"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import person  # noqa: E402

UI_TESTS = sys.argv[1]
TEST = "DialogOnTheDisplay.DISABLED_ShowsAgainAWindowWhoseMapWasLost"


def main():
    env = dict(os.environ)
    xvfb = person.virtual_display(env)
    if xvfb is None:
        print("skipped: Xvfb or xdotool is missing")
        return 77
    env.update(ORVALEN_TEST_QPA="xcb")
    try:
        with person.test_program(env, tempfile.mkdtemp(prefix="dialog-map-"), UI_TESTS, TEST) \
                as log:
            log.wait(r"showing it again", "the dialog shown again")
        print("the window whose map was lost is shown again and exposed")
        return 0
    except BaseException as error:
        person.record.leave("%s: %s" % (type(error).__name__, error))
        raise
    finally:
        xvfb.terminate()
        xvfb.wait()


sys.exit(main())
