#!/usr/bin/env python3
"""Pasting what another program holds in the X selections: ui_tests'
XSelectionOnTheDisplay test on a virtual display where a program of the test's own
(selection-owner) owns the clipboard and the primary selection. Text with Cyrillic and
characters beyond the Basic Multilingual Plane arrives intact, short and long (the long one
in chunks that part characters); an owner without UTF-8 gives its Latin-1; an owner that
refuses text and one that never answers give an empty paste.
Usage: x_selection_test.py UI_TESTS SELECTION_OWNER"""
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))
import person  # noqa: E402

UI_TESTS, OWNER = sys.argv[1:3]
TEST = "XSelectionOnTheDisplay.DISABLED_PastesWhatAnotherProgramOffers"
# Latin, Cyrillic, and characters of four bytes in UTF-8.
LETTERS = "abcxyz0189-_!" + "абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВЖЯ" + "😀𝔸𐐷🔑"


def text_of(length, seed):
    generator = random.Random(seed)
    person.record.step("text of %d characters, seed %d" % (length, seed))
    return "".join(generator.choice(LETTERS) for _ in range(length))


def paste(env, mode, text, expected):
    """Runs the test while an owner in mode serves text from both selections; the test
    expects expected from each."""
    owner = subprocess.Popen([OWNER, mode], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, encoding="utf-8")
    try:
        owner.stdin.write(text + "\n")
        owner.stdin.flush()
        assert owner.stdout.readline().strip() == "owned", "the selection owner did not start"
        run_env = dict(env, ORVALEN_TEST_PASTED=expected.encode("utf-8").hex())
        with person.test_program(run_env, tempfile.mkdtemp(prefix="x-selection-"), UI_TESTS,
                                 TEST) as log:
            log.wait(r"pasted \d+ characters", "the pastes")
        print("an owner in mode %s: the paste gave %d characters" % (mode, len(expected)))
    finally:
        owner.stdin.close()
        owner.wait(timeout=60)


def pastes(env):
    short = text_of(24, random.randrange(1 << 30))
    paste(env, "text", short, short)
    long = text_of(30000, random.randrange(1 << 30))
    paste(env, "text", long, long)
    paste(env, "latin1", "Grüße, façade: ½ × ÿ", "Grüße, façade: ½ × ÿ")
    paste(env, "refuse", short, "")
    paste(env, "silent", short, "")


base = dict(os.environ)
for name in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    base.pop(name, None)
sys.exit(person.on_display("1024x768", pastes, base))
