#!/usr/bin/env python3
"""What a typed secret leaves in the real host's memory. A person at a virtual display with a
window manager types a long random PIN into the prompt of a soft token and a long random
password into the prompt of a CryptoAPI container, "remember" clear; the test reads every
writable page of the host through /proc/<pid>/mem. While the prompt holds the entry the
search finds it (UTF-16, and in the undo history character by character): the search works.
A PIN of 10,000 characters (Latin, Cyrillic and beyond the Basic Multilingual Plane: what
no keyboard map types) and a short one, pasted with Ctrl+V from a clipboard owner of the
test's own, are refused. While the field holds a pasted one the host holds it only as the
field does (the X transfer left no UTF-8); once refused, it is in no form there. Once a
request is answered, and again after 100 more requests, the secret is in no form there: not
as UTF-8, not as UTF-16, not strided. An entry typed and erased with Backspace
before OK is gone once the empty entry is refused. With "remember" ticked the PIN and the
password stay (once, as UTF-8, in the remembered secrets) until the System "cache" switch drops
them, then they are gone.
Skipped (77) where the host's memory cannot be read or no display can be made.
Usage: typed_secrets_process_test.py BIN_DIR"""
import base64
import os
import secrets
import shutil
import string
import subprocess
import sys
import tempfile
import threading
import time

import crypto_host
import person
from crypto_host import message

BIN = sys.argv[1]
WORK = tempfile.mkdtemp(prefix="typed-secrets-")
ENV = dict(os.environ, HOME=os.path.join(WORK, "home"),
           ORVALEN_WINCRYPT_ROOT=os.path.join(WORK, "wincrypt"),
           ORVALEN_SOFTTOKEN_ROOT=os.path.join(WORK, "softtoken"),
           ORVALEN_SOFTTOKEN_TRACE=os.path.join(WORK, "trace"),
           ORVALEN_REGISTRY_ROOT=os.path.join(WORK, "registry"))
for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "OPENSSL_CONF", "DISPLAY", "WAYLAND_DISPLAY",
             "QT_QPA_PLATFORM", "ORVALEN_JACARTA_LIBRARY", "ORVALEN_ESMART_LIBRARY"):
    ENV.pop(name, None)
os.makedirs(ENV["HOME"])
os.makedirs(ENV["ORVALEN_REGISTRY_ROOT"])
crypto_host.soft_rutoken(BIN, WORK, ENV)
OSSL = dict(ENV, OPENSSL_CONF=crypto_host.gost_openssl_conf(WORK))
PROVIDER = crypto_host.CP256
TOKEN = "Rutoken ECP 0A0B0C01"
# Small letters and digits: xdotool types them from the keyboard map as it stands.
ALPHABET = string.ascii_lowercase + string.digits


def random_secret(length):
    return "".join(secrets.choice(ALPHABET) for _ in range(length))


# The token takes PINs of up to 32 characters.
USER_PIN, SO_PIN = random_secret(32), random_secret(32)
PASSWORD = random_secret(48)
ERASED = random_secret(40)
# Pasted secrets hold what a keyboard map does not type: Cyrillic, and characters of four
# bytes in UTF-8 (two units in UTF-16).
PASTE_ALPHABET = ALPHABET + "абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВЖЯ" + "😀𝔸𐐷🔑"
PASTED = "".join(secrets.choice(PASTE_ALPHABET) for _ in range(10000))
PASTED_SHORT = "".join(secrets.choice(PASTE_ALPHABET) for _ in range(20))

# Regions larger than this are a sanitizer's shadow or reserve, where no program data lives.
LARGEST_REGION = 1 << 32
CHUNK = 1 << 24
# The distances between the characters of an entry in an undo history: one record each.
STRIDES = range(8, 41, 4)


class Unreadable(Exception):
    """The host's memory cannot be read here."""


def writable_regions(pid):
    with open("/proc/%d/maps" % pid) as maps:
        for line in maps:
            fields = line.split()
            start, end = (int(part, 16) for part in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else ""
            if fields[1][:2] != "rw" or name in ("[vvar]", "[vsyscall]"):
                continue
            if end - start <= LARGEST_REGION:
                yield start, end


def forms(secret):
    """The forms in which a secret is looked for: UTF-8, UTF-16, and strided (its characters
    one record apart, as an undo history keeps them: the low bytes of its UTF-16 units)."""
    utf16 = secret.encode("utf-16-le")
    return {"UTF-8": secret.encode("utf-8"), "UTF-16": utf16, "strided": utf16[::2]}


def memory_holds(pid, secret, strided=True):
    """The forms of secret that the writable memory of process pid holds now."""
    wanted = forms(secret)
    if not strided:
        del wanted["strided"]
    overlap = max(len(wanted["UTF-16"]), len(wanted["UTF-16"]) // 2 * STRIDES[-1])
    found = set()
    scanned = 0
    try:
        mem = open("/proc/%d/mem" % pid, "rb", buffering=0)
    except PermissionError as error:
        raise Unreadable(str(error))
    with mem:
        for start, end in writable_regions(pid):
            position, tail = start, b""
            while position < end:
                try:
                    mem.seek(position)
                    data = mem.read(min(CHUNK, end - position))
                except OSError:
                    data = b""
                if not data:
                    # A page that cannot be read (a guard page): the search goes on after it.
                    position, tail = position + min(CHUNK, end - position), b""
                    continue
                window = tail + data
                for name in ("UTF-8", "UTF-16"):
                    if name in wanted and wanted[name] in window:
                        found.add(name)
                if "strided" in wanted and "strided" not in found:
                    needle = wanted["strided"]
                    for stride in STRIDES:
                        if any(needle in window[offset::stride] for offset in range(stride)):
                            found.add("strided")
                            break
                tail = window[-overlap:]
                position += len(data)
                scanned += len(data)
    assert scanned > 0, "nothing of the host's memory could be read"
    memory_holds.scanned = scanned
    return found


def expect_gone(pid, secret, what):
    held = memory_holds(pid, secret)
    assert not held, "%s: the host's memory holds the secret as %s" % (what, sorted(held))
    line = "%s: the secret is in no form in the %d MiB of the host's writable memory" % (
        what, memory_holds.scanned >> 20)
    person.record.step(line)
    print(line, flush=True)


def wait_until(done, what):
    deadline = time.monotonic() + person.PERSON_DEADLINE
    while True:
        result = done()
        if result:
            return result
        assert time.monotonic() < deadline, "waited in vain for " + what
        time.sleep(person.POLL)


class Host:
    """One host through nmh-client, a request at a time; a request that opens a prompt is
    asked on a thread of its own while the person answers."""

    def __init__(self):
        self.conversation = crypto_host.Conversation(BIN, WORK, ENV)
        self.pid = self.conversation.host_pid()
        self.pending = None
        # A later host may be given the window id that an earlier one had.
        self.seen = set()

    def ask(self, request):
        return self.conversation.ask(request)

    def ask_later(self, request):
        result = {}

        def run():
            try:
                result["reply"] = self.conversation.ask(request)
            except BaseException as error:  # handed to answer()
                result["error"] = error
        self.pending = (threading.Thread(target=run, daemon=True), result)
        self.pending[0].start()

    def answer(self):
        thread, result = self.pending
        thread.join(person.PERSON_DEADLINE)
        assert not thread.is_alive(), "the request was never answered"
        if "error" in result:
            raise result["error"]
        return result["reply"]

    def prompt(self):
        """The window of the next secret prompt whose field is ready for input, and its log."""
        def ready():
            lines = self.conversation.log().splitlines()
            for line in lines:
                marker = "ui: the secret prompt in window "
                if marker in line and line.endswith(" is ready for input"):
                    window = line.split(marker, 1)[1].split()[0]
                    if window not in self.seen:
                        return window
            return None
        window = wait_until(ready, "a secret prompt ready for input")
        self.seen.add(window)
        person.record.step("prompt: window %s" % window)
        return window, person.PromptLog(self.conversation.log_path, window)

    def close(self):
        self.conversation.close()


def press(*keys):
    for key in keys:
        assert person.xdotool(ENV, "key", key) is not None, "xdotool could not press " + key


def type_text(text):
    assert person.xdotool(ENV, "type", "--delay", "20", text) is not None, "xdotool failed"


def focused(window, log):
    """Gives the prompt the X input focus and waits until its field holds the keyboard focus."""
    person.focus(ENV, window)
    wait_until(log.ready, "the field of window %s to be ready" % window)


def type_entry(host, window, log, entry):
    """Types entry into the prompt's field, its effect seen in the host's memory (the field's
    UTF-16 text); an entry whose keys were lost is typed again once the field is emptied."""
    for attempt in range(person.RETYPINGS + 1):
        focused(window, log)
        if attempt:
            person.record.step("the entry never reached window %s; typing it again" % window,
                               loud=True)
            press("ctrl+a", "BackSpace")
        person.record.step("window %s: text of %d characters" % (window, len(entry)))
        type_text(entry)
        patience = time.monotonic() + person.PATIENCE
        while time.monotonic() < patience:
            if "UTF-16" in memory_holds(host.pid, entry, strided=False):
                # The control: the search finds what the prompt holds, the history included.
                held = memory_holds(host.pid, entry)
                assert "strided" in held, "the undo history's form is not found: %s" % held
                person.record.step("the host holds the entry as %s" % sorted(held))
                return
            time.sleep(person.POLL)
    raise AssertionError("the entry never reached the field of window %s" % window)


def confirm(window, log):
    """Return on the prompt; waits for the end of the check it began."""
    checks = log.checks()
    focused(window, log)
    person.record.step("window %s: Return" % window)
    press("Return")
    wait_until(lambda: log.checks() > checks and log.outcomes() >= log.checks(),
               "the check of window %s" % window)
    checked = [line for line in log.lines() if line.startswith("checks ")][-1]
    outcome = [line for line in log.lines() if line in ("refused the entry", "accepted the entry")
               or line.startswith("ends:")][-1]
    person.record.step("window %s: %s, %s" % (window, checked, outcome))
    return checked, outcome


def run(*command, env=ENV, data=None):
    return subprocess.run(command, env=env, check=True, capture_output=True, input=data)


def make_signer(name, serial):
    key, pem = os.path.join(WORK, name + ".key"), os.path.join(WORK, name + ".pem")
    run("openssl", "genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out",
        key, env=OSSL)
    run("openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=" + name,
        "-md_gost12_256", "-days", "30", "-set_serial", serial,
        "-addext", "keyUsage=critical,digitalSignature", "-out", pem, env=OSSL)
    der = run("openssl", "x509", "-in", pem, "-outform", "DER", env=OSSL).stdout
    return key, pem, {"content": base64.b64encode(der).decode(), "contentEncoding": "base64"}


def softtoken(*arguments, pins=""):
    run(os.path.join(BIN, "softtoken-admin"), *arguments, data=pins.encode())


def wincrypt(*arguments, data=None):
    run(os.path.join(BIN, "wincrypt-admin"), *arguments, data=data)


softtoken("init-token", "--slot", "0", "--model", "Rutoken ECP", "--label", "first",
          "--serial", "0A0B0C01", pins=SO_PIN + "\n" + USER_PIN + "\n")
token_key, _, TOKEN_CERTIFICATE = make_signer("Token signer", "0x5A6B7C")
softtoken("import-key", "--slot", "0", "--key", token_key, "--id", "signer",
          pins=USER_PIN + "\n")
softtoken("import-cert", "--slot", "0", "--cert", os.path.join(WORK, "Token signer.pem"),
          "--id", "signer")
container_key, container_pem, CONTAINER_CERTIFICATE = make_signer("Container signer",
                                                                  "0x3C4D5E")
wincrypt("add-provider", "--name", PROVIDER, "--type", "80", "--key", "gost2012_256",
         "--version", "5.0")
wincrypt("create-container", "--provider", PROVIDER, "--name", "locked", "--key-file",
         container_key, "--password-stdin", data=(PASSWORD + "\n").encode())
wincrypt("add-certificate", "--store", "my", "--certificate", container_pem, "--provider",
         PROVIDER, "--container", "locked")
wincrypt("add-certificate", "--store", "root", "--certificate", container_pem)
DOCUMENT = "Документ, подписанный после ввода секрета\n".encode() * 20


def sign(ident, certificate, provider=None):
    data = {"files": [{"id": "a", "content": base64.b64encode(DOCUMENT).decode(),
                       "contentEncoding": "base64"}],
            "certificate": certificate, "type": "detached"}
    if provider:
        data["provider"] = provider
    return message(ident, "signature", data)


def system(ident, method, data):
    request = message(ident, method, data)
    request["module"]["type"] = "system"
    return request


def ok(reply):
    assert reply["code"] == "0", reply
    return reply


def more_requests(host, count):
    """count requests that ask for no secret: listings of the providers and echoes."""
    for index in range(count):
        if index % 2:
            ok(host.ask(system("e%d" % index, "echo", "still here %d" % index)))
        else:
            ok(host.ask(message("p%d" % index, "providers", "")))


def typed_and_dropped(host, request, secret, what):
    """A secret typed with "remember" clear into the prompt that request opens: found while
    the prompt holds it, gone after the reply and after 100 more requests."""
    host.ask_later(request)
    window, log = host.prompt()
    type_entry(host, window, log, secret)
    assert confirm(window, log) == ("checks an entry", "accepted the entry")
    ok(host.answer())
    expect_gone(host.pid, secret, what + " after the reply")
    more_requests(host, 100)
    expect_gone(host.pid, secret, what + " after 100 more requests")


def erased_before_ok(host):
    """An entry typed, erased with Backspace and sent empty: refused without a try, and gone
    at once; the right PIN then signs."""
    host.ask_later(sign("erased", TOKEN_CERTIFICATE, TOKEN))
    window, log = host.prompt()
    type_entry(host, window, log, ERASED)
    focused(window, log)
    press(*["BackSpace"] * len(ERASED))
    # The field's first characters go last, once the field is empty.
    wait_until(lambda: "UTF-16" not in memory_holds(host.pid, ERASED[:8], strided=False),
               "the erased entry to leave the field's text")
    assert confirm(window, log) == ("checks an empty entry", "refused the entry")
    expect_gone(host.pid, ERASED, "an erased entry, once the empty entry was refused")
    type_entry(host, window, log, USER_PIN)
    assert confirm(window, log) == ("checks an entry", "accepted the entry")
    ok(host.answer())
    expect_gone(host.pid, USER_PIN, "the PIN typed after an erased entry")


def paste(host, window, log, secret):
    """Ctrl+V into the prompt, its effect seen in the host's memory (the field's UTF-16
    text): the control that the search finds what the field holds. A paste whose keys were
    lost, or whose owner answered too late, is tried again: a paste costs no PIN try."""
    for attempt in range(person.RETYPINGS + 1):
        focused(window, log)
        person.record.step("window %s: ctrl+v" % window, loud=attempt > 0)
        press("ctrl+v")
        patience = time.monotonic() + person.PATIENCE
        while time.monotonic() < patience:
            if "UTF-16" in memory_holds(host.pid, secret, strided=False):
                return
            time.sleep(person.POLL)
    raise AssertionError("the pasted text never reached the field of window %s" % window)


def pasted_once(host, window, log, secret, what):
    """secret pasted with Ctrl+V into the prompt from a clipboard owner of the test's own and
    refused as a wrong PIN: found while the field holds it, and then not as UTF-8; in no form
    once refused."""
    owner = subprocess.Popen([os.path.join(BIN, "selection-owner"), "text"], env=ENV,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             encoding="utf-8")
    try:
        owner.stdin.write(secret + "\n")
        owner.stdin.flush()
        assert owner.stdout.readline().strip() == "owned", "the clipboard owner did not start"
        paste(host, window, log, secret)
        # Only the field holds it: the transfer that brought it left no copy.
        held = memory_holds(host.pid, secret)
        assert "UTF-8" not in held, "%s: the transfer left it as UTF-8: %s" % (what, sorted(held))
        person.record.step("the host holds the pasted text as %s" % sorted(held))
        assert confirm(window, log) == ("checks an entry", "refused the entry")
    finally:
        owner.stdin.close()
        owner.wait(timeout=60)
    expect_gone(host.pid, secret, what + ", once refused")


def pasted_and_refused(host):
    """A PIN of 10,000 characters and a short one pasted with Ctrl+V: refused as wrong PINs,
    and the text that reached the host is gone once it is refused; the right PIN then
    signs."""
    host.ask_later(sign("pasted", TOKEN_CERTIFICATE, TOKEN))
    window, log = host.prompt()
    pasted_once(host, window, log, PASTED, "a long pasted PIN")
    pasted_once(host, window, log, PASTED_SHORT, "a short pasted PIN")
    type_entry(host, window, log, USER_PIN)
    assert confirm(window, log) == ("checks an entry", "accepted the entry")
    ok(host.answer())
    expect_gone(host.pid, USER_PIN, "the PIN typed after pasted ones")


def remembered(host, request, secret, what):
    """A secret typed with "remember" ticked: kept once, as UTF-8, after the reply."""
    host.ask_later(request)
    window, log = host.prompt()
    focused(window, log)
    press("Tab")
    wait_until(lambda: log.lines()[-1] == "has the focus on its remember box",
               "the remember box to take the focus")
    press("space", "shift+Tab")
    type_entry(host, window, log, secret)
    assert confirm(window, log) == ("checks an entry", "accepted the entry")
    ok(host.answer())
    held = memory_holds(host.pid, secret)
    assert held == {"UTF-8"}, "%s is kept once, as UTF-8: %s" % (what, sorted(held))
    print("%s: kept as UTF-8 while remembered" % what, flush=True)


def remembered_until_dropped(host):
    """A PIN and a password typed with "remember" ticked stay as UTF-8 until the cache switch
    drops them."""
    remembered(host, sign("kept-pin", TOKEN_CERTIFICATE, TOKEN), USER_PIN, "a remembered PIN")
    remembered(host, sign("kept-password", CONTAINER_CERTIFICATE), PASSWORD,
               "a remembered password")
    ok(host.ask(system("off", "cache", "false")))
    expect_gone(host.pid, USER_PIN, "a remembered PIN once the cache is switched off")
    expect_gone(host.pid, PASSWORD, "a remembered password once the cache is switched off")


def memory_readable():
    """Whether this process may read the host's memory: a host without a display is asked."""
    host = Host()
    try:
        memory_holds(host.pid, USER_PIN, strided=False)
        return True
    except Unreadable as error:
        print("typed secrets: skipped (the host's memory cannot be read: %s)" % error)
        return False
    finally:
        host.close()


def main(env):
    ENV.update(env)
    host = Host()
    try:
        typed_and_dropped(host, sign("token", TOKEN_CERTIFICATE, TOKEN), USER_PIN,
                          "a token's PIN")
        typed_and_dropped(host, sign("container", CONTAINER_CERTIFICATE), PASSWORD,
                          "a container's password")
    finally:
        host.close()
    # A new host: the token of the first one stays logged in while it runs.
    host = Host()
    try:
        erased_before_ok(host)
        pasted_and_refused(host)
    finally:
        host.close()
    host = Host()
    try:
        remembered_until_dropped(host)
    finally:
        host.close()


code = person.on_display("1024x768", main, ENV) if memory_readable() else 77
if code == 0:
    print("typed secrets through the host: ok")
shutil.rmtree(WORK, ignore_errors=True)
sys.exit(code)
