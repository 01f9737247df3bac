#!/usr/bin/env python3
"""A person signs or cancels in the real host's signing dialog with the keyboard, on a virtual
display of 1280x1024 managed by openbox, in both editions (chosen by the category of the user
configuration): a signature request through the host's pipes names a GOST certificate of "my"
and asks for the dialog. Once the host's log says that the dialog is ready for input, Return
signs, and the request is answered with code 0 and a signature that openssl verifies. In a
second request Escape brings the cancel question; Tab moves the keyboard from its default No
to Yes, and Return there answers the request with 20003. Every key goes only once the log or
the display shows the effect of the one before. A third request finds another container's
private key beside the certificate's public key: Return answers 30001 and nothing is written.
On failure the host logs, the steps and pictures of the display are kept. Usage: signing_dialog_keys_process_test.py BIN_DIR
MAKE_FIXTURES"""
import base64
import glob
import json
import os
import shutil
import sys

import crypto_host
from crypto_host import message, person

BIN, MAKE_FIXTURES = sys.argv[1:3]
EDITIONS = ("orvalen.plugin", "civora.plugin")
DOCUMENT = "Приказ о подписании с клавиатуры\n".encode() * 20


def signing(host, ident):
    return message(ident, "signature", {
        "files": [dict(crypto_host.inline(DOCUMENT), id="a", name="Приказ.txt")],
        "certificate": host.certificate("gost256"), "type": "detached",
        "visualization": {"persistent": "false"}})


def answer(live, ident):
    """The reply with id ident, once the host has written it."""
    live.wait_until(lambda: live.has(ident), "the reply to " + ident)
    with live.lock:
        return next(frame for frame in live.messages if frame.get("id") == ident)


def verified(host, reply):
    assert reply["code"] == "0", reply
    signature = base64.b64decode(json.loads(reply["method"]["result"])[0]["content"])
    paths = {name: host.path(name) for name in ("signature.p7s", "document.txt")}
    with open(paths["signature.p7s"], "wb") as out:
        out.write(signature)
    with open(paths["document.txt"], "wb") as out:
        out.write(DOCUMENT)
    check = host.run("openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                     paths["signature.p7s"], "-content", paths["document.txt"], "-CAfile",
                     host.fixture("ca.pem"), "-out", os.devnull, check=False)
    assert check.returncode == 0, check.stderr.decode(errors="replace")


def ready_dialog(env, log, earlier="none"):
    """The window of a signing dialog other than earlier once the log says it takes the keys,
    focused."""
    dialog = log.wait_for_dialog(
        r"ui: the signing dialog in window (?!%s )(\d+) is ready for input" % earlier,
        "the dialog taking the keys").group(1)
    person.focus(env, dialog)
    return dialog


def sign_with_return(env, host, live, log):
    dialog = ready_dialog(env, log)
    person.record.picture("dialog")
    person.record.step("Return")
    person.xdotool(env, "key", "Return")
    log.wait(r"ui: the signing dialog in window %s signs" % dialog, "the signing begun")
    verified(host, answer(live, "sign"))
    return dialog


def cancel_with_escape(env, live, log, signed):
    dialog = ready_dialog(env, log, signed)
    person.record.step("Escape")
    person.xdotool(env, "key", "Escape")
    question = log.wait(r"ui: the signing dialog in window %s asks whether to cancel, in window "
                        r"(\d+)" % dialog, "the cancel question").group(1)
    person.focus(env, question)
    person.record.picture("question")
    # The question's No holds the keyboard; Tab moves it to Yes, the only other button, and
    # the question shows it framed. Return follows Tab to the same window.
    before = person.window_look(env, question)
    assert before is not None, "the question cannot be seen"
    person.record.step("Tab")
    person.xdotool(env, "key", "Tab")
    live.wait_until(lambda: person.window_look(env, question) not in (None, before),
                    "Tab to show on the question")
    person.record.picture("question-after-tab")
    person.record.step("Return")
    person.xdotool(env, "key", "Return")
    reply = answer(live, "cancel")
    assert reply["code"] == "20003", reply


def swapped_key_with_return(env, host, live, log):
    """With another container's private key beside the certificate's public key, Return in
    the dialog answers 30001, and nothing under the stand-in's root changes."""
    root = host.env["ORVALEN_WINCRYPT_ROOT"]
    [own] = glob.glob(os.path.join(root, "containers", "*", "gost256box", "exchange.key"))
    [other] = glob.glob(os.path.join(root, "containers", "*", "otherbox", "exchange.key"))
    kept = open(own, "rb").read()
    shutil.copyfile(other, own)
    before = crypto_host.snapshot(root)
    live.send(signing(host, "swapped"))
    ready_dialog(env, log)
    person.record.step("Return")
    person.xdotool(env, "key", "Return")
    reply = answer(live, "swapped")
    assert reply["code"] == "30001", reply
    assert crypto_host.snapshot(root) == before, "a refused signature wrote under the root"
    with open(own, "wb") as out:
        out.write(kept)


def play(env, host, edition):
    live = crypto_host.LiveHost(crypto_host.edition_bin(BIN, host, edition), host.work, env)
    log = person.GrowingLog(live.log_path, live.process)
    live.send(signing(host, "sign"))
    signed = sign_with_return(env, host, live, log)
    print("%s: Return signed, the reply has code 0 and its signature verifies" % edition)
    live.send(signing(host, "cancel"))
    cancel_with_escape(env, live, log, signed)
    print("%s: Escape asked, Yes answered 20003" % edition)
    swapped_key_with_return(env, host, live, log)
    print("%s: with another container's key, Return answered 30001 and wrote nothing" % edition)
    live.process.stdin.close()
    assert live.wait(person.PERSON_DEADLINE) == 0, live.log()[-3000:]


HOST = crypto_host.Host(BIN, MAKE_FIXTURES)
HOST.admin("create-container", "--provider", crypto_host.CP256, "--name", "otherbox")


def main(env):
    for edition in EDITIONS:
        play(env, HOST, edition)
    shutil.rmtree(HOST.work, ignore_errors=True)


sys.exit(person.on_display("1280x1024", main, HOST.env))
