#!/usr/bin/env python3
"""Many documents by path in one request through the real host. Under a limit of 1024 open
descriptors, 2000 documents get detached signatures beside them, which openssl checks (and
nothing else is left in their folder). With the rename or link that names the third of five
signature files whose targets exist made to fail (a preloaded library), the reply is 20024 and every target is as it was, with or without hard links.
Usage: many_documents_process_test.py BIN_DIR FIXTURE_SCRIPT FAILING_RENAME_LIBRARY"""
import json
import os
import resource
import subprocess
import sys
import time

import crypto_host
from crypto_host import message

BIN, MAKE_FIXTURES, FAILING_RENAME = sys.argv[1:4]
DESCRIPTOR_LIMIT = 1024
DOCUMENTS = 2000

host = crypto_host.Host(BIN, MAKE_FIXTURES)


def limited():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))


def preloading(env, library):
    """env with `library` preloaded into the host, after the shared AddressSanitizer runtime
    when the host runs on one (it must come first)."""
    preload = []
    linked = subprocess.run(["ldd", os.path.join(BIN, "plugin")], capture_output=True,
                            text=True).stdout
    for line in linked.splitlines():
        if "libclang_rt.asan" in line and "=>" in line:
            preload.append(line.split("=>")[1].split("(")[0].strip())
    return dict(env, LD_PRELOAD=" ".join(preload + [library]))


def sign(ident, paths, env=None, preexec_fn=None):
    request = os.path.join(host.work, ident + ".json")
    with open(request, "w", encoding="utf-8") as out:
        json.dump(message(ident, "signature", {
            "files": [{"id": str(index), "path": path} for index, path in enumerate(paths)],
            "certificate": host.certificate("gost256"), "type": "detached"}), out)
    result = subprocess.run([os.path.join(BIN, "nmh-client"), "--host",
                             os.path.join(BIN, "plugin"), "--timeout", "600", request],
                            env=env or host.env, capture_output=True, preexec_fn=preexec_fn)
    for line in result.stdout.decode("utf-8").splitlines():
        if line.startswith("{") and json.loads(line).get("id") == ident:
            return json.loads(line)
    raise AssertionError(result.stderr.decode(errors="replace")[-4000:])


def folder_of(name):
    folder = host.path(name)
    os.makedirs(folder)
    return folder


# Many documents under the descriptor limit: all signed, every signature beside its document.
many = folder_of("many")
documents = []
for index in range(DOCUMENTS):
    path = os.path.join(many, "doc%04d.txt" % index)
    with open(path, "wb") as out:
        out.write(("документ %d\n" % index).encode())
    documents.append(path)
started = time.monotonic()
reply = sign("many", documents, preexec_fn=limited)
elapsed = time.monotonic() - started
signatures = json.loads(crypto_host.ok(reply))
assert [item["path"] for item in signatures] == [path + ".sig" for path in documents], \
    signatures[:3]
assert sorted(os.listdir(many)) == sorted(
    [os.path.basename(path) for path in documents]
    + [os.path.basename(path) + ".sig" for path in documents])
for path in (documents[0], documents[DOCUMENTS // 2], documents[-1]):
    check = host.run("openssl", "cms", "-verify", "-inform", "DER", "-in", path + ".sig",
                     "-content", path, "-binary", "-CAfile", host.fixture("ca.pem"),
                     "-out", os.devnull, check=False)
    assert check.returncode == 0, (path, check.stderr.decode(errors="replace"))
print("%d documents signed in %.1f s under a limit of %d descriptors"
      % (DOCUMENTS, elapsed, DESCRIPTOR_LIMIT))

# Naming the third of five signature files fails: the two signature files already in place
# get their old bytes back, and nothing else is left. Once as usual (old files kept by hard links), once
# where hard links are refused (old files moved aside).
for case, extra in (("links", {}), ("no-links", {"ORVALEN_REFUSED_LINKS": "1"})):
    folder = folder_of("failing-" + case)
    paths = []
    before = {}
    for index in range(5):
        path = os.path.join(folder, "doc%d.txt" % index)
        with open(path, "wb") as out:
            out.write(b"document %d\n" % index)
        with open(path + ".sig", "wb") as out:
            out.write(b"old signature %d\n" % index)
        paths.append(path)
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as existing:
            before[name] = existing.read()
    env = preloading(dict(host.env, ORVALEN_FAILING_RENAME=paths[2] + ".sig", **extra),
                     FAILING_RENAME)
    reply = sign("failing-" + case, paths, env=env)
    crypto_host.failed(reply, 20024)
    after = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as existing:
            after[name] = existing.read()
    assert after == before, (case, sorted(after))

print("many_documents_process_test: all passed")
