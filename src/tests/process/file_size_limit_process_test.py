#!/usr/bin/env python3
"""The real host under a file-size limit (RLIMIT_FSIZE, as `ulimit -f` sets it) of one byte and
of 64 KiB: an attached signature written by path past the limit answers 20024 and leaves no
file under the signature's name, a chunked request whose chunks pass the limit is answered
with the chunk store's error, echoes go on being answered once the log has passed the limit
(their lines still on standard error), and the host ends normally when its input ends.
Usage: file_size_limit_process_test.py BIN_DIR FIXTURE_SCRIPT"""
import atexit
import json
import os
import resource
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "modules", "crypto", "tests"))
import crypto_host  # noqa: E402
import host_pipes  # noqa: E402
from host_pipes import request, run_host, write  # noqa: E402

BIN, MAKE_FIXTURES = sys.argv[1:3]
host = crypto_host.Host(BIN, MAKE_FIXTURES)
WORK = tempfile.mkdtemp()
atexit.register(shutil.rmtree, WORK, True)
DOCUMENT_SIZE = 200 * 1024

for limit in (1, 64 * 1024):
    bin_dir = host_pipes.private_bin(BIN, os.path.join(WORK, "bin-%d" % limit))
    os.chmod(bin_dir, 0o700)
    documents = os.path.join(WORK, "documents-%d" % limit)
    os.makedirs(documents)
    document = os.path.join(documents, "large.bin")
    write(document, os.urandom(DOCUMENT_SIZE))
    before = crypto_host.snapshot(documents)

    requests = []
    for number in range(3):
        debug = request("debug%d" % number, "system", "echo", "d" * 40000, mode="debug")
        requests.append(debug)
    requests.append(request("by-path", "crypto", "signature", json.dumps({
        "files": [{"id": "large", "path": document}],
        "certificate": host.certificate("gost256"), "type": "attached"})))
    for number in (1, 2):
        chunk = request("chunked", "system", "echo", "c" * DOCUMENT_SIZE)
        chunk["meta"]["chunk"] = str(number)
        chunk["meta"]["chunks"] = "2"
        requests.append(chunk)
    requests.append(request("last", "system", "echo", "still answered"))

    def limited(size=limit):
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

    run = run_host(bin_dir, host_pipes.headless(host.env), requests, preexec_fn=limited)
    assert run.code == 0, (limit, run.code, run.text())
    for number in range(3):
        assert run.reply("debug%d" % number)["method"]["result"] == "d" * 40000, limit
    refused = crypto_host.failed(run.reply("by-path"), 20024)
    assert document in refused["errorMessage"] or refused["error"], (limit, refused)
    assert crypto_host.snapshot(documents) == before, (limit, sorted(os.listdir(documents)))
    chunked = run.reply("chunked")
    assert chunked["code"] != "0" or chunked["error"], (limit, chunked)
    assert run.reply("last")["method"]["result"] == "still answered", limit
    # The log went on on standard error after its file stopped taking lines.
    assert "nmh: got response: id: last, module: system" in run.text(), run.text()
    print("limit %d: signature by path 20024, chunked request %s, echoes answered"
          % (limit, chunked["code"] if chunked["code"] != "0" else "error " + chunked["error"]))
