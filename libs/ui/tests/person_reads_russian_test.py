#!/usr/bin/env python3
"""A person who reads Russian signs or cancels in the signing dialog with the mouse, on a
virtual display of 1280x1024 with a window manager, in both editions, through the window
system, with the translation the build ships: the person finds "Подписать файлы" (Sign files)
by its text and clicks it, and the request is answered with code 0; in a second dialog the
person finds "Отмена" (Cancel), clicks it, finds the question's "Да" (Yes) and clicks it, and
the request is answered with 20003. The dialog is ui_tests' PersonReadsRussian test, whose log
says when the dialog takes the keys, where each button lies and what it reads, when it signs
or asks and what the request was answered with; the person acts only once the step before has
shown its effect there. A picture of each edition's dialog is kept in
$ORVALEN_TEST_ARTEFACTS/person/russian-dialog/; on failure the log, the steps and pictures of
the display are kept, as by every person test. Usage: person_reads_russian_test.py UI_TESTS"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import person  # noqa: E402

UI_TESTS = sys.argv[1]
TEST = "PersonReadsRussian.DISABLED_SignsOrCancelsByTheButtonsTexts"
EDITIONS = ("orvalen.plugin", "civora.plugin")
SIGN = "Подписать файлы"
CANCEL = "Отмена"
YES = "Да"


def button(log, window, text):
    """Where the button that reads text lies in window, as the test says."""
    pattern = r'person test: the button "%s" lies at (\d+),(\d+) of window %s$' % (text, window)
    found = log.latest(pattern) or log.wait(pattern, 'the button "%s"' % text)
    return int(found.group(1)), int(found.group(2))


def drawn(env, window):
    """Waits until window shows more than one colour on the display."""
    deadline = time.monotonic() + person.PERSON_DEADLINE
    while True:
        look = person.window_look(env, window)
        if look is not None and len(set(look)) > 2:
            return
        assert time.monotonic() < deadline, "window %s was never drawn" % window
        time.sleep(person.POLL)


def keep_picture(env, edition, dialog):
    """Keeps a picture of the display with the dialog in the artefacts, whatever the test's
    end."""
    drawn(env, dialog)
    png = person.screenshot(env)
    assert png is not None, "the display cannot be read"
    folder = os.path.join(os.environ.get("ORVALEN_TEST_ARTEFACTS", tempfile.gettempdir()),
                          "person", "russian-dialog")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "%s-dialog.png" % edition.split(".")[0])
    with open(path, "wb") as out:
        out.write(png)
    print("picture of the %s dialog: %s" % (edition, path))


def sign(env, log, dialog):
    place = button(log, dialog, SIGN)
    button(log, dialog, CANCEL)
    person.record.step("a click on " + SIGN)
    person.click(env, dialog, *place)
    log.wait(r"ui: the signing dialog in window %s signs" % dialog, "the signing begun")
    return "0"


def cancel(env, log, dialog):
    place = button(log, dialog, CANCEL)
    person.record.step("a click on " + CANCEL)
    person.click(env, dialog, *place)
    question = log.wait(r"ui: the signing dialog in window %s asks whether to cancel, in window "
                        r"(\d+)" % dialog, "the cancel question").group(1)
    person.focus(env, question)
    yes = button(log, question, YES)
    person.record.picture("question")
    person.record.step("a click on " + YES)
    person.click(env, question, *yes)
    return "20003"


def play(env, work, edition, act, name):
    env = dict(env, ORVALEN_PERSON_EDITION=edition)
    with person.test_program(env, work, UI_TESTS, TEST) as log:
        dialog = log.wait_for_dialog(r"ui: the signing dialog in window (\d+) is ready for input",
                                     "the dialog taking the keys").group(1)
        person.focus(env, dialog)
        button(log, dialog, SIGN)
        person.record.picture("dialog")
        if act is sign:
            keep_picture(env, edition, dialog)
        code = act(env, log, dialog)
        log.wait(r"person test: the request is answered with code %s$" % code,
                 "the answer with code %s" % code)
    print("%s, %s: the request is answered with code %s" % (edition, name, code))


def main(env):
    work = tempfile.mkdtemp(prefix="russian-person-")
    for edition in EDITIONS:
        play(env, work, edition, sign, "a click on " + SIGN)
        play(env, work, edition, cancel, "a click on %s and on %s" % (CANCEL, YES))


sys.exit(person.on_display("1280x1024", main))
