#!/usr/bin/env python3
"""A person chooses a certificate in the signing dialog, on a virtual display of 1280x1024 with
a window manager, through the window system:
- with the keyboard alone: Space on "Choose certificate", part of the expired owner's name
  typed into the search, Down until the marked row is the current one, Return;
- with the mouse: a press on the first card's owner dragged onto the second card's chooses
  nothing; a click on the second card's owner chooses it;
- typing part of the second card's owner into the search, then a click on the card found.
Each time the card then shows the certificate chosen. The dialogs are ui_tests' PersonAtTheMenu
tests, whose log says what the dialog and its menu are ready for, what each key and click did
and, for the person's eyes, where each card shows its owner; the person acts only once the
step before has shown its effect there. On failure the log, the steps and pictures of the
display are kept, as by every person test. Usage: person_at_the_menu_test.py UI_TESTS"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import person  # noqa: E402

UI_TESTS = sys.argv[1]
BY_KEYBOARD = "PersonAtTheMenu.DISABLED_ChoosesTheExpiredCertificateByKeyboard"
BY_CLICK = "PersonAtTheMenu.DISABLED_ChoosesACertificateByClick"
# Part of the expired certificate's owner ("Carol Expired"), as a person would type it.
TYPED = "Expir"
EXPIRED_SERIAL = "02"
# Part of each owner's name by serial number, as a person reads it on the card.
OWNER_PARTS = {"01": "Jones", "02": "Carol"}


def choose_by_keyboard(env, log, dialog):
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
    return EXPIRED_SERIAL


def owner_place(log, menu, row):
    """Where the card in row shows its owner now, as the test says, and its serial number."""
    pattern = (r"person test: row %d of the menu in window %s shows serial (\w+), its owner "
               r"at (\d+),(\d+)" % (row, menu))
    found = log.latest(pattern) or log.wait(pattern, "where row %d shows its owner" % row)
    return found.group(1), (int(found.group(2)), int(found.group(3)))


def open_menu(env, log):
    person.record.step("Space on Choose certificate")
    person.xdotool(env, "key", "space")
    return log.wait(r"ui: the certificate menu in window (\d+) is ready for input",
                    "the menu's search field ready").group(1)


def choose_by_click(env, log, dialog):
    menu = open_menu(env, log)
    _, first = owner_place(log, menu, 0)
    serial, second = owner_place(log, menu, 1)
    person.record.picture("menu")
    person.record.step("pressing on the first card's owner, releasing on the second's")
    person.click(env, menu, *first, to=second)
    log.wait(r"ui: the certificate menu in window %s was released on row 1 after a press on "
             r"row 0, nothing chosen" % menu, "the drag that chose nothing")
    person.record.step("a click on the second card's owner")
    person.click(env, menu, *second)
    log.wait(r"ui: the certificate menu in window %s was clicked on row 1" % menu,
             "the click on the second card")
    return serial


def choose_by_search_and_click(env, log, dialog):
    menu = open_menu(env, log)
    serial, _ = owner_place(log, menu, 1)
    person.record.step("typing part of the second card's owner")
    person.xdotool(env, "type", "--delay", "20", OWNER_PARTS[serial])
    row = int(log.wait(r"ui: the certificate menu in window %s marks 1 of \d+ certificates, "
                       r"the first in row (\d+)" % menu, "one row marked").group(1))
    found, place = owner_place(log, menu, row)
    assert found == serial, "the search marked serial %s, not %s" % (found, serial)
    person.record.picture("marked")
    person.record.step("a click on the marked card's owner")
    person.click(env, menu, *place)
    return serial


def play(env, work, test, choose, name):
    seen = os.path.join(work, "card-seen-" + name)
    env = dict(env, ORVALEN_PERSON_DONE=seen)
    with person.test_program(env, work, UI_TESTS, test) as log:
        dialog = log.wait_for_dialog(
            r"ui: the signing dialog in window (\d+) is ready for the certificate choice",
            "the dialog ready for the choice").group(1)
        person.focus(env, dialog)
        person.record.picture("dialog")
        serial = choose(env, log, dialog)
        log.wait(r"ui: the signing dialog in window %s shows the certificate with serial number "
                 r"%s" % (dialog, serial), "the card of the certificate %s" % serial)
        person.record.picture("card")
        assert person.screenshot(env) is not None, "the display cannot be pictured"
        open(seen, "w").close()
    print("%s: the person chose the certificate %s" % (name, serial))


def main(env):
    work = tempfile.mkdtemp(prefix="menu-person-")
    play(env, work, BY_KEYBOARD, choose_by_keyboard, "by keyboard")
    play(env, work, BY_CLICK, choose_by_click, "by click")
    play(env, work, BY_CLICK, choose_by_search_and_click, "by search and click")


sys.exit(person.on_display("1280x1024", main))
