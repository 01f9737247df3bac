#!/usr/bin/env python3
"""Every relative link of README.md and docs/*.md names a file that exists, and a heading of
it when the link carries a fragment (#heading, as GitHub makes anchors from headings). The
checker is first run on a made-up page whose broken links it must find.
Usage: links_test.py SOURCE_DIR"""
import os
import re
import sys
import tempfile

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```")


def anchor(heading):
    """GitHub's anchor of a heading: lower case, punctuation dropped, blanks as hyphens."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def prose_lines(path):
    """The lines of a Markdown file outside its fenced code blocks."""
    inside = False
    with open(path, encoding="utf-8") as page:
        for line in page:
            if FENCE.match(line):
                inside = not inside
            elif not inside:
                yield line


def anchors(path):
    found = set()
    for line in prose_lines(path):
        match = re.match(r"^#{1,6} (.*)$", line)
        if match:
            base = anchor(match.group(1))
            name, number = base, 1
            while name in found:
                name, number = "%s-%d" % (base, number), number + 1
            found.add(name)
    return found


def broken_links(path):
    """(link, why) for each link of `path` that names no file or no heading."""
    broken = []
    for line in prose_lines(path):
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target):
                continue
            file_part, _, fragment = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                if file_part else path
            if not os.path.exists(linked):
                broken.append((target, "no such file"))
            elif fragment and (os.path.isdir(linked) or not linked.endswith(".md")):
                broken.append((target, "a fragment of a file that is no Markdown page"))
            elif fragment and fragment not in anchors(linked):
                broken.append((target, "no such heading"))
    return broken


def self_check():
    with tempfile.TemporaryDirectory() as folder:
        page = os.path.join(folder, "page.md")
        with open(page, "w", encoding="utf-8") as out:
            out.write("# A page\n## The `env` files\n[ok](#the-env-files) [ok](page.md#a-page)\n"
                      "[bad](missing.md) [bad](#nowhere) [bad](page.md#a-pag)\n"
                      "```\n[not a link](missing-too.md)\n```\n")
        found = [target for target, _ in broken_links(page)]
        if found != ["missing.md", "#nowhere", "page.md#a-pag"]:
            sys.exit("FAIL: the checker found %s in its own sample" % found)


def main():
    source = sys.argv[1]
    self_check()
    pages = [os.path.join(source, "README.md")]
    docs = os.path.join(source, "docs")
    pages += sorted(os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    failures = ["%s: (%s) %s" % (os.path.relpath(page, source), target, why)
                for page in pages for target, why in broken_links(page)]
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        sys.exit(1)
    print("%d pages, every link names a file and heading that exist" % len(pages))


if __name__ == "__main__":
    main()
