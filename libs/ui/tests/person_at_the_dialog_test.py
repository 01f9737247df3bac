#!/usr/bin/env python3
"""A person signs or cancels in the signing dialog with the keyboard, on a virtual display of
1280x1024 with a window manager, in both editions, through the window system: with the
certificate named by the request, Return signs and the request is answered with code 0;
Escape brings the cancel question, and a click on its Yes answers the request with 20003.
The dialog is ui_tests' PersonAtTheDialog test, whose log says when the dialog takes the keys,
when it signs or asks, where the question's Yes lies and what the request was answered with;
the person acts only once the step before has shown its effect there. On failure the log,
the steps and pictures of the display are kept, as by every person test. Usage:
person_at_the_dialog_test.py UI_TESTS"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import person  # noqa: E402

UI_TESTS = sys.argv[1]
TEST = "PersonAtTheDialog.DISABLED_SignsOrCancelsByKeyboard"
EDITIONS = ("orvalen.plugin", "civora.plugin")


def sign_with_return(env, log, dialog):
    person.record.step("Return")
    person.xdotool(env, "key", "Return")
    log.wait(r"ui: the signing dialog in window %s signs" % dialog, "the signing begun")
    return "0"


def cancel_with_escape(env, log, dialog):
    person.record.step("Escape")
    person.xdotool(env, "key", "Escape")
    question = log.wait(r"ui: the signing dialog in window %s asks whether to cancel, in window "
                        r"(\d+)" % dialog, "the cancel question").group(1)
    person.focus(env, question)
    # Told once the question takes the keys, and again should its layout change: the latest.
    pattern = r"person test: the question's Yes lies at (\d+),(\d+) of window %s$" % question
    log.wait(pattern, "where the question's Yes lies")
    place = log.latest(pattern)
    person.record.picture("question")
    person.record.step("a click on Yes")
    person.click(env, question, int(place.group(1)), int(place.group(2)))
    return "20003"


def play(env, work, edition, act, name):
    env = dict(env, ORVALEN_PERSON_EDITION=edition)
    with person.test_program(env, work, UI_TESTS, TEST) as log:
        dialog = log.wait_for_dialog(r"ui: the signing dialog in window (\d+) is ready for input",
                                     "the dialog taking the keys").group(1)
        person.focus(env, dialog)
        person.record.picture("dialog")
        code = act(env, log, dialog)
        log.wait(r"person test: the request is answered with code %s$" % code,
                 "the answer with code %s" % code)
    print("%s, %s: the request is answered with code %s" % (edition, name, code))


def main(env):
    work = tempfile.mkdtemp(prefix="dialog-person-")
    for edition in EDITIONS:
        play(env, work, edition, sign_with_return, "Return")
        play(env, work, edition, cancel_with_escape, "Escape and Yes")


sys.exit(person.on_display("1280x1024", main))
