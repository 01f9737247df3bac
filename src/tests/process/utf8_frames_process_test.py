#!/usr/bin/env python3
"""Every frame the real host writes is UTF-8, whatever bytes a request brings: a table of
requests whose base64-decoded data, or whose frame itself, holds bytes that are no UTF-8 (a
stray byte, a surrogate, an overlong form, a code point past U+10FFFF, a cut sequence) in each
field that a reply or a log line repeats. Python's strict UTF-8 codec reads every frame and the
whole log; each bad sequence comes back as U+FFFD where the text is repeated.
Usage: utf8_frames_process_test.py BIN_DIR"""
import atexit
import base64
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_pipes  # noqa: E402
from host_pipes import request, run_host  # noqa: E402

BIN = sys.argv[1]
WORK = tempfile.mkdtemp()
atexit.register(shutil.rmtree, WORK, True)
bin_dir = host_pipes.private_bin(BIN, os.path.join(WORK, "bin"))
os.chmod(bin_dir, 0o700)
ENV = host_pipes.headless(dict(os.environ, HOME=os.path.join(WORK, "home"),
                               XDG_DATA_HOME=os.path.join(WORK, "home", "share"),
                               XDG_CACHE_HOME=os.path.join(WORK, "home", "cache"),
                               ORVALEN_WINCRYPT_ROOT=os.path.join(WORK, "wincrypt")))
os.makedirs(ENV["HOME"], mode=0o700)

BAD = {"stray": b"\xff\xfe", "surrogate": b"\xed\xa0\x80", "overlong": b"\xc0\xaf",
       "past-max": b"\xf4\x90\x80\x80", "cut": b"\xe2\x82"}
MARK = "@@BAD@@"


def with_bad(text, bad):
    return text.encode().replace(MARK.encode(), bad)


def base64_data(ident, module, method, data, bad):
    """A request whose data, once base64-decoded, holds the bad bytes where MARK stands."""
    return request(ident, module, method, base64.b64encode(with_bad(data, bad)).decode(),
                   encoding="base64")


def raw_frame(record, bad):
    """A frame whose JSON text holds the bad bytes as they are where MARK stands."""
    return with_bad(json.dumps(record, ensure_ascii=False), bad)


def cases(name, bad):
    """(id, request, the text a reply repeats or None) for one bad sequence."""
    found = []

    def add(field, item):
        found.append(("%s-%s" % (name, field), item))

    add("signature-type", base64_data("%s-signature-type" % name, "crypto", "signature",
                                      '{"type":"%s","files":[]}' % MARK, bad))
    add("v2-type", base64_data("%s-v2-type" % name, "crypto", "signatureV2",
                               '{"type":"%s","files":[]}' % MARK, bad))
    add("hash-algorithm", base64_data("%s-hash-algorithm" % name, "crypto", "hash",
                                      '{"file":{"content":"YQ==","contentEncoding":"base64"},'
                                      '"algorithm":"%s"}' % MARK, bad))
    add("store", base64_data("%s-store" % name, "crypto", "certificates",
                             '{"store":"%s"}' % MARK, bad))
    add("file-name", base64_data("%s-file-name" % name, "crypto", "signature",
                                 '{"type":"attached","files":[{"id":"%s","name":"%s",'
                                 '"path":"/nonexistent/%s"}]}' % (MARK, MARK, MARK), bad))
    add("echo", base64_data("%s-echo" % name, "system", "echo", MARK, bad))
    add("echo-binary", raw_frame(request("%s-echo-binary" % name, "system", "echo", MARK), bad))
    add("module", raw_frame(request("%s-module" % name, MARK, "echo"), bad))
    add("method", raw_frame(request("%s-method" % name, "system", MARK), bad))
    add("encoding", raw_frame(request("%s-encoding" % name, "system", "echo", "x",
                                      encoding=MARK), bad))
    profiled = request("%s-profile" % name, "system", "echo", "x")
    profiled["meta"]["profile"] = {MARK: MARK}
    profiled["meta"]["routes"] = [{"node": MARK, "time": MARK}]
    profiled["node"] = MARK
    add("profile", raw_frame(profiled, bad))
    # The id itself: the reply is found by what the host made of it.
    add("id", raw_frame(request("%s-id-%s" % (name, MARK), "system", "echo", "x"), bad))
    return found


requests = []
for name, bad in BAD.items():
    requests += cases(name, bad)
run = run_host(bin_dir, ENV, [item for _, item in requests])
assert run.code == 0, (run.code, run.text())
replies = {}
for number, data in enumerate(run.frames):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise AssertionError("frame %d is no UTF-8: %s: %r" % (number, error, data[:300]))
    message = json.loads(text)
    replies.setdefault(message["id"], message)
try:
    run.log.decode("utf-8")
except UnicodeDecodeError as error:
    raise AssertionError("the log is no UTF-8: %s: %r" % (error, run.log[error.start - 200:
                                                                        error.end + 50]))
for name in BAD:
    for field in ("signature-type", "v2-type", "hash-algorithm", "store", "file-name", "echo",
                  "echo-binary", "module", "method", "encoding", "profile"):
        ident = "%s-%s" % (name, field)
        assert ident in replies, (ident, sorted(replies), run.text())
    assert any(ident.startswith("%s-id-\ufffd" % name) for ident in replies), \
        (name, sorted(replies))
    assert replies["%s-signature-type" % name]["code"] == "30022", replies[name + "-signature-type"]
    assert "\ufffd" in replies["%s-signature-type" % name]["errorMessage"], \
        replies[name + "-signature-type"]
    assert replies["%s-module" % name]["code"] == "20005"
    assert replies["%s-encoding" % name]["code"] == "20010"
    echoed = base64.b64decode(replies["%s-echo" % name]["method"]["result"])
    assert echoed == BAD[name], (name, echoed)
    assert "\ufffd" in replies["%s-echo-binary" % name]["method"]["result"]
    profile = replies["%s-profile" % name]["meta"]["profile"]
    assert all("\ufffd" in key and "\ufffd" in value for key, value in profile.items()), profile
print("%d requests with bytes that are no UTF-8: %d frames, every one UTF-8, the log too"
      % (len(requests), len(run.frames)))
