#!/usr/bin/env python3
"""Signature files that would replace a document of the same request, or each other, through
the real host: the request answers 20024 naming the file and leaves the folder exactly as it
was (every name, byte and inode; no temporary file). Distinct signature files are still made
and verified by `openssl cms -verify`, and an existing file that is no document is replaced as
before. Usage: output_targets_process_test.py BIN_DIR FIXTURE_SCRIPT"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crypto_host  # noqa: E402
from crypto_host import message  # noqa: E402

BIN, MAKE_FIXTURES = sys.argv[1:3]
host = crypto_host.Host(BIN, MAKE_FIXTURES)
ORDER = ('<?xml version="1.0" encoding="UTF-8"?>\n'
         '<o:order xmlns:o="urn:order"><o:item n="1">Бумага</o:item></o:order>').encode()


def folder_with(name, files):
    folder = host.path(name)
    os.makedirs(folder)
    for file_name, data in files.items():
        with open(os.path.join(folder, file_name), "wb") as out:
            out.write(data)
    return folder


def snapshot(folder):
    """Every entry of the folder, hidden ones too, with its bytes, inode and change time."""
    entries = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        info = os.lstat(path)
        with open(path, "rb") as existing:
            entries[name] = (existing.read(), info.st_ino, info.st_mtime_ns, info.st_ctime_ns)
    return entries


def request(ident, method, files, kind, **extra):
    data = {"files": files, "certificate": host.certificate("gost256"), "type": kind}
    data.update(extra)
    return message(ident, method, data)


# Each refused request: its folder, the request, and the path the error names.
refused = {}

one = folder_with("one", {"a.txt": "Документ\n".encode(), "a.txt.sig": b"a document too\n"})
for method in ("signature", "signatureV2"):
    refused["next-" + method] = (one, request("next-" + method, method, [
        {"id": "a", "path": os.path.join(one, "a.txt")},
        {"id": "b", "path": os.path.join(one, "a.txt.sig")}], "detached"),
        os.path.join(one, "a.txt.sig"))

# The same file by another spelling: a linked folder and a dot folder.
os.symlink(one, host.path("link"))
refused["spelling"] = (one, request("spelling", "signatureV2", [
    {"id": "a", "path": os.path.join(host.path("link"), "a.txt")},
    {"id": "b", "path": os.path.join(one, ".", "a.txt.sig")}], "detached"),
    os.path.join(host.path("link"), "a.txt.sig"))

# "x.sgn" detached and "x.sig" as an XML signature both end in "x.sgn.sig".
xml = folder_with("xml", {"x.sgn": b"plain bytes\n", "x.sig": ORDER})
for method in ("signature", "signatureV2"):
    refused["xml-" + method] = (xml, request("xml-" + method, method, [
        {"id": "plain", "path": os.path.join(xml, "x.sgn")},
        {"id": "order", "path": os.path.join(xml, "x.sig")}], "detached",
        filesSignParams=[{"id": "order", "type": "xmldsig", "xml": {"type": "gost"}}]),
        os.path.join(xml, "x.sgn.sig"))

before = {ident: snapshot(folder) for ident, (folder, _, _) in refused.items()}
replies = host.exchange([item for _, item, _ in refused.values()])
for ident, (folder, _, path) in refused.items():
    reply = crypto_host.failed(replies[ident], 20024)
    assert path in reply["errorMessage"], (ident, reply)
    assert snapshot(folder) == before[ident], (ident, sorted(os.listdir(folder)))
print("%d colliding requests answered 20024 and left their folders alone" % len(refused))

# Distinct signature files: both made and verified; "b.txt.sig" existed and is no document,
# so it is replaced.
two = folder_with("two", {"a.txt": "Первый документ\n".encode(),
                          "b.txt": "Второй документ\n".encode(),
                          "b.txt.sig": b"an old signature\n"})
documents = [os.path.join(two, name) for name in ("a.txt", "b.txt")]
for method in ("signature", "signatureV2"):
    reply = host.exchange([request(method, method, [
        {"id": str(index), "path": path} for index, path in enumerate(documents)],
        "detached")])[method]
    result = json.loads(crypto_host.ok(reply))
    made = result if method == "signature" else result["signatures"]
    assert [item["path"] for item in made] == [path + ".sig" for path in documents], made
    assert sorted(os.listdir(two)) == ["a.txt", "a.txt.sig", "b.txt", "b.txt.sig"], \
        os.listdir(two)
    for path in documents:
        check = host.run("openssl", "cms", "-verify", "-inform", "DER", "-in", path + ".sig",
                         "-content", path, "-binary", "-CAfile", host.fixture("ca.pem"),
                         "-out", os.devnull, check=False)
        assert check.returncode == 0, (method, path, check.stderr.decode(errors="replace"))
print("distinct signature files made and verified by openssl cms -verify")
print("output_targets_process_test: all passed")
