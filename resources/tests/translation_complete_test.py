#!/usr/bin/env python3
"""Every text that the code passes through the translator has a finished Russian translation.

lupdate reads the sources into a copy of the translation file: a text the code gained is added
there as unfinished, one it lost is marked vanished or obsolete. The copy must then hold
neither, every translation must be non-empty and keep its source's placeholders (%0, %1, ...)
and markup tags, so that a new text without its translation fails here. Usage:
translation_complete_test.py LUPDATE SOURCE_DIR TRANSLATION_FILE"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

LUPDATE, SOURCE_DIR, TRANSLATION = sys.argv[1:4]
# The folders whose code may show a text; tests of theirs hold no translatable text of their own.
FOLDERS = ("libs", "src", "platform", "modules", "tools")
PLACEHOLDER = re.compile(r"%\d+")
TAG = re.compile(r"</?[a-zA-Z][^>]*>")


def updated_copy(work):
    """The translation file as lupdate leaves it after reading the sources."""
    copy = os.path.join(work, os.path.basename(TRANSLATION))
    shutil.copyfile(TRANSLATION, copy)
    includes = [arg for folder in ("libs", "platform", ".") for arg in ("-I", folder)]
    done = subprocess.run(
        [LUPDATE, "-locations", "none", "-no-ui-lines", "-extensions", "cpp,h"] + includes
        + list(FOLDERS) + ["-ts", copy],
        cwd=SOURCE_DIR, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = done.stdout.decode(errors="replace")
    assert done.returncode == 0, output
    assert "Found " in output, "lupdate read nothing:\n" + output
    return copy


def faults(path):
    """What is missing or wrong in the translation file at path, one line each."""
    found = []
    count = 0
    for context in ET.parse(path).getroot().iter("context"):
        name = context.findtext("name")
        for message in context.iter("message"):
            count += 1
            source = message.findtext("source") or ""
            translation = message.find("translation")
            where = "%s: %r" % (name, source)
            kind = translation.get("type") if translation is not None else "missing"
            if kind in ("unfinished", "vanished", "obsolete", "missing"):
                found.append("%s is %s" % (where, {"unfinished": "not translated",
                                                   "missing": "not translated"}.get(
                                                       kind, "no longer in the code")))
                continue
            text = translation.text or ""
            if not text.strip():
                found.append(where + " has an empty translation")
            for pattern, what in ((PLACEHOLDER, "placeholders"), (TAG, "markup tags")):
                if sorted(pattern.findall(source)) != sorted(pattern.findall(text)):
                    found.append("%s: the translation's %s differ: %r" % (where, what, text))
    if count == 0:
        found.append("the translation file holds no texts")
    return found


def main():
    work = tempfile.mkdtemp(prefix="translation-")
    try:
        problems = faults(updated_copy(work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for problem in problems:
        print(problem)
    if problems:
        print("%d fault(s) in %s" % (len(problems), TRANSLATION))
        return 1
    print("every translatable text has a finished translation")
    return 0


sys.exit(main())
