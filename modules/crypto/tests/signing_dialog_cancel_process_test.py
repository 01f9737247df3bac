#!/usr/bin/env python3
"""A person cancels, or does not, in the real host's portal signing dialog on a virtual display
managed by openbox, while a time-stamp service of the test's own (`openssl ts -reply` behind a
small HTTP server on the loopback) holds its answer until the test releases it. Each request
signs a document given by path whose earlier signature file lies beside it:

- Escape, then Yes while the service still works: 20003, the earlier signature file byte for
  byte as before and no new file;
- the same with 20 documents of which 10 are signed and stamped when the person says Yes:
  20003, and the folder as it was;
- Escape, then the stamp arrives while the question is open: no reply and no file until the
  person answers; then No answers code 0 with the new signature file (openssl checks it), and
  Yes answers 20003 with the folder as it was;
- Yes in the signed state (after the stamp, before the reply): 20003, the folder as it was;
- the same request with nobody at the display (the dialog is cancelled at once) and with the
  browser closing both pipes while the service works: 20003 or no reply, the folder as it was.

Every key goes once the log or the display shows the effect of the one before. The host asks
the service for its stamp under a limit of 3 s, and the signed state lasts 2 s: a round in
which the machine was too slow for the person's step to land inside those (the log tells) is
played again, never judged. On failure the host logs, the steps and pictures of the display
are kept. Usage: signing_dialog_cancel_process_test.py BIN_DIR MAKE_FIXTURES"""
import http.server
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

import crypto_host
from crypto_host import message, person

BIN, MAKE_FIXTURES = sys.argv[1:3]
EDITION = "civora.plugin"
DOCUMENT = "Приказ, подписанный с отметкой времени\n".encode() * 20
EARLIER = b"the earlier signature of the order\n"
# Rounds a slow machine may spoil before the test gives up.
ROUNDS = 5
# Longer than the signed state's 2 s and its first tick. Only waited for where nothing may
# happen: on a slow machine it can make a check weaker, never fail it.
BEYOND_THE_SIGNED_STATE = 3.0


class HeldService:
    """An RFC 3161 service on 127.0.0.1 that makes each reply with `openssl ts -reply` at once
    and sends it only once the test releases that request."""

    def __init__(self, fixtures):
        self.fixtures = fixtures
        self.arrived = queue.Queue()
        # Set: every request is answered as soon as its reply is made.
        self.free = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                env = dict(os.environ, OPENSSL_CONF=os.path.join(fixtures, "openssl.cnf"))
                made = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", os.path.join(fixtures, "tsa.cnf"),
                     "-queryfile", "/dev/stdin", "-out", "/dev/stdout"],
                    input=query, capture_output=True, env=env, check=False)
                if not service.free.is_set():
                    release = threading.Event()
                    service.arrived.put(release)
                    release.wait()
                try:
                    if made.returncode != 0:
                        self.send_response(500)
                        self.end_headers()
                        return
                    self.send_response(200)
                    self.send_header("Content-Type", "application/timestamp-reply")
                    self.send_header("Content-Length", str(len(made.stdout)))
                    self.end_headers()
                    self.wfile.write(made.stdout)
                except OSError:
                    pass  # the host gave up waiting (its limit), or ended

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/tsp" % self.server.server_address[1]

    def request(self, live):
        """The release of the next request that reaches the service."""
        deadline = time.monotonic() + person.PERSON_DEADLINE
        while True:
            try:
                return self.arrived.get(timeout=0.05)
            except queue.Empty:
                assert live is None or live.process.poll() is None, \
                    "the host ended before it asked for a stamp\n" + live.log()[-3000:]
                assert time.monotonic() < deadline, "no stamp was asked for"


class Folder:
    """A folder with the document and its earlier signature file; with more documents, every
    second one has an earlier signature file."""

    count = 0

    def __init__(self, host, documents=1):
        Folder.count += 1
        self.path = host.path("round-%d" % Folder.count)
        os.makedirs(self.path)
        names = ["order.txt"] + ["order-%02d.txt" % index for index in range(2, documents + 1)]
        self.documents = [os.path.join(self.path, name) for name in names]
        self.document = self.documents[0]
        self.signature = self.document + ".sig"
        for index, document in enumerate(self.documents):
            with open(document, "wb") as out:
                out.write(DOCUMENT)
            if index % 2 == 0:
                with open(document + ".sig", "wb") as out:
                    out.write(EARLIER)
        self.before = crypto_host.snapshot(self.path)

    def as_before(self):
        return crypto_host.snapshot(self.path) == self.before


def signing(host, ident, folder, url):
    return message(ident, "signature", {
        "files": [{"id": str(index), "path": path, "name": os.path.basename(path)}
                  for index, path in enumerate(folder.documents)],
        "certificate": host.certificate("gost256"), "type": "detached",
        "timestamp": {"tsaUrl": url, "require": "true"},
        "visualization": {"persistent": "false"}})


def answer(live, ident):
    live.wait_until(lambda: live.has(ident), "the reply to " + ident)
    with live.lock:
        return next(frame for frame in live.messages if frame.get("id") == ident)


def stamped_and_verified(host, folder, reply):
    """The reply of code 0 named the new signature file, which openssl checks."""
    assert reply["code"] == "0", reply
    [made] = json.loads(reply["method"]["result"])
    assert made["path"] == folder.signature, made
    with open(folder.signature, "rb") as signature:
        assert signature.read() != EARLIER
    check = host.run("openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                     folder.signature, "-content", folder.document, "-CAfile",
                     host.fixture("ca.pem"), "-out", os.devnull, check=False)
    assert check.returncode == 0, check.stderr.decode(errors="replace")


class Dialogs:
    """The host's signing dialogs as its log tells of them."""

    def __init__(self, env, live):
        self.env = env
        self.live = live
        self.log = person.GrowingLog(live.log_path, live.process)
        self.seen = set()

    def ready(self):
        """The window of the next signing dialog once it takes the keys, focused."""
        while True:
            window = self.log.wait_for_dialog(
                r"ui: the signing dialog in window (\d+) is ready for input",
                "a dialog taking the keys").group(1)
            if window not in self.seen:
                self.seen.add(window)
                person.focus(self.env, window)
                return window

    def key(self, name):
        person.record.step(name)
        person.xdotool(self.env, "key", name)

    def sign(self, window):
        self.key("Return")
        self.log.wait(r"ui: the signing dialog in window %s signs" % window, "the signing")

    def escape(self, window):
        """Escape on the dialog; the question's window."""
        self.key("Escape")
        question = self.log.wait(r"ui: the signing dialog in window %s asks whether to cancel, "
                                 r"in window (\d+)" % window, "the cancel question").group(1)
        person.focus(self.env, question)
        return question

    def answer(self, question, yes):
        """Yes (Tab moves the keyboard from the default No, and the question shows it) or No,
        with Return."""
        if yes:
            before = person.window_look(self.env, question)
            assert before is not None, "the question cannot be seen"
            self.key("Tab")
            self.live.wait_until(
                lambda: person.window_look(self.env, question) not in (None, before),
                "Tab to show on the question")
        self.key("Return")

    def signed_or_failed(self, window):
        """True when the signing made its signatures, False when it failed (the service's
        answer came too late for the host)."""
        found = self.log.wait(r"ui: the signing dialog in window %s (has signed)|signature: "
                              % window, "the signing's end")
        return found.group(1) is not None


def play(what, round_):
    """Plays round_ until it is not spoiled by a slow machine."""
    for attempt in range(ROUNDS):
        if round_():
            print("%s: as expected" % what, flush=True)
            return
        print("%s: the machine was too slow for the round (attempt %d); again"
              % (what, attempt + 1), flush=True)
    raise AssertionError("%s: every round was spoiled by a slow machine" % what)


HOST = crypto_host.Host(BIN, MAKE_FIXTURES)


def main(env):
    host = HOST
    service = HeldService(host.fixtures)
    bin_dir = crypto_host.edition_bin(BIN, host, EDITION)
    live = crypto_host.LiveHost(bin_dir, host.work, env)
    dialogs = Dialogs(env, live)
    idents = iter("request-%d" % index for index in range(1, 1000))

    def signing_begun():
        """A fresh folder and request, signing in its dialog, its stamp asked for."""
        folder, ident = Folder(host), next(idents)
        live.send(signing(host, ident, folder, service.url))
        window = dialogs.ready()
        dialogs.sign(window)
        return folder, ident, window, service.request(live)

    def yes_while_the_service_works():
        folder, ident, window, release = signing_begun()
        question = dialogs.escape(window)
        dialogs.answer(question, yes=True)
        release.set()
        reply = answer(live, ident)
        assert reply["code"] == "20003", reply
        assert folder.as_before(), sorted(crypto_host.snapshot(folder.path))
        return True

    def yes_with_ten_of_twenty_signed():
        """20 documents, 10 of them signed and stamped (the service answers them at once),
        the 11th's stamp held while the person says Yes; the rest are answered freely."""
        folder, ident = Folder(host, 20), next(idents)
        live.send(signing(host, ident, folder, service.url))
        window = dialogs.ready()
        dialogs.sign(window)
        for _ in range(10):
            service.request(live).set()
        release = service.request(live)
        question = dialogs.escape(window)
        dialogs.answer(question, yes=True)
        service.free.set()
        release.set()
        try:
            reply = answer(live, ident)
        finally:
            service.free.clear()
        assert reply["code"] == "20003", reply
        assert folder.as_before(), sorted(crypto_host.snapshot(folder.path))
        return True

    def stamp_while_asking(yes):
        def round_():
            folder, ident, window, release = signing_begun()
            question = dialogs.escape(window)
            release.set()
            made = dialogs.signed_or_failed(window)
            seen = time.monotonic()
            person.record.picture("signed-while-asking")
            while time.monotonic() < seen + BEYOND_THE_SIGNED_STATE:
                assert not live.has(ident), "a reply while the question is open"
                assert folder.as_before(), "a file while the question is open"
                time.sleep(0.1)
            dialogs.answer(question, yes)
            reply = answer(live, ident)
            if yes:
                assert reply["code"] == "20003", reply
                assert folder.as_before(), sorted(crypto_host.snapshot(folder.path))
                return True
            if not made:
                assert reply["code"] == "20014", reply
                assert folder.as_before()
                return False
            stamped_and_verified(host, folder, reply)
            return True
        return round_

    def yes_in_the_signed_state():
        folder, ident, window, release = signing_begun()
        release.set()
        if not dialogs.signed_or_failed(window):
            answer(live, ident)
            return False
        dialogs.key("Escape")
        asking = r"ui: the signing dialog in window %s asks whether to cancel, in window (\d+)" \
            % window
        live.wait_until(lambda: dialogs.log.latest(asking) or live.has(ident),
                        "the question, or the reply")
        if dialogs.log.latest(asking) is None:
            # The signed state had ended before the key came: the reply went.
            reply = answer(live, ident)
            assert reply["code"] == "0", reply
            return False
        question = dialogs.log.wait(asking, "the cancel question").group(1)
        person.focus(env, question)
        dialogs.answer(question, yes=True)
        reply = answer(live, ident)
        assert reply["code"] == "20003", reply
        assert folder.as_before(), sorted(crypto_host.snapshot(folder.path))
        return True

    play("Escape, Yes while the service works", yes_while_the_service_works)
    play("Escape, Yes with 10 of 20 documents signed", yes_with_ten_of_twenty_signed)
    play("Escape, the stamp while asking, No", stamp_while_asking(False))
    play("Escape, the stamp while asking, Yes", stamp_while_asking(True))
    play("Yes in the signed state", yes_in_the_signed_state)
    live.process.stdin.close()
    assert live.wait(person.PERSON_DEADLINE) == 0, live.log()[-3000:]

    # Nobody at the display: the dialog is cancelled at once, nothing asked of the service.
    folder = Folder(host)
    replies = crypto_host.exchange(bin_dir, host.work, host.env,
                                   [signing(host, "nobody", folder, service.url)])
    crypto_host.failed(replies["nobody"], 20003)
    assert folder.as_before()
    print("nobody at the display: 20003, the folder as it was", flush=True)

    # The browser closes both pipes while the service works: the host ends, nothing written.
    folder = Folder(host)
    live = crypto_host.LiveHost(bin_dir, host.work, env, read=False)
    dialogs = Dialogs(env, live)
    live.send(signing(host, "gone", folder, service.url))
    window = dialogs.ready()
    dialogs.sign(window)
    release = service.request(live)
    live.close_pipes()
    release.set()
    assert live.wait(person.PERSON_DEADLINE) == 0, live.log()[-3000:]
    assert folder.as_before(), sorted(crypto_host.snapshot(folder.path))
    print("both pipes closed while the service works: the host ended, the folder as it was",
          flush=True)
    service.server.shutdown()
    shutil.rmtree(host.work, ignore_errors=True)


sys.exit(person.on_display("1280x1024", main, HOST.env))
