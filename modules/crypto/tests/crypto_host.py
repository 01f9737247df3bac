"""The set-up that process tests of the Crypto module share: the fixtures of the OpenSSL
layer, a CryptoAPI stand-in root with GOST 2012-256, 2012-512 and RSA providers whose
containers hold the fixtures' keys (their certificates in "my", the CA in "root"), and
requests sent to the real host by nmh-client."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

CP256 = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"
CP512 = "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider"
RSA = "Microsoft Enhanced RSA and AES Cryptographic Provider"
SIGNERS = ((CP256, "gost256"), (CP512, "gost512"), (RSA, "rsa"))


class Host:
    def __init__(self, bin_dir, make_fixtures):
        self.bin = bin_dir
        self.work = tempfile.mkdtemp()
        self.fixtures = os.path.join(self.work, "fixtures")
        subprocess.run(["bash", make_fixtures, self.fixtures], check=True,
                       stdout=subprocess.DEVNULL)
        self.env = dict(os.environ, HOME=os.path.join(self.work, "home"),
                        ORVALEN_WINCRYPT_ROOT=os.path.join(self.work, "wincrypt"),
                        OPENSSL_CONF=self.fixture("openssl.cnf"),
                        SSL_CERT_FILE=self.fixture("ca.pem"))
        # Nobody answers the host: without a display or a platform named it cancels its
        # dialogs (a test that plays a person adds a virtual display).
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            self.env.pop(name, None)
        os.makedirs(self.env["HOME"])
        self.admin("add-provider", "--name", CP256, "--type", "80", "--key", "gost2012_256",
                   "--version", "5.0")
        self.admin("add-provider", "--name", CP512, "--type", "81", "--key", "gost2012_512",
                   "--version", "5.0")
        self.admin("add-provider", "--name", RSA, "--type", "24", "--key", "rsa",
                   "--version", "1.0")
        for provider, name in SIGNERS:
            self.add_signer(provider, name)
        self.admin("add-certificate", "--store", "root", "--certificate", self.fixture("ca.pem"))

    def fixture(self, name):
        return os.path.join(self.fixtures, name)

    def path(self, name):
        return os.path.join(self.work, name)

    def run(self, *command, check=True, data=None):
        return subprocess.run(command, env=self.env, check=check, capture_output=True,
                              input=data)

    def admin(self, *arguments):
        self.run(os.path.join(self.bin, "wincrypt-admin"), *arguments)

    def add_signer(self, provider, name):
        """A container "<name>box" of the provider holding the fixture key <name>.key, and
        the certificate <name>.pem in "my", bound to it."""
        self.run("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", self.fixture(name + ".key"),
                 "-out", self.fixture(name + ".p8"))
        self.admin("create-container", "--provider", provider, "--name", name + "box",
                   "--key-file", self.fixture(name + ".p8"))
        self.admin("add-certificate", "--store", "my", "--certificate",
                   self.fixture(name + ".pem"), "--provider", provider, "--container",
                   name + "box")

    def certificate(self, name):
        der = self.run("openssl", "x509", "-in", self.fixture(name + ".pem"), "-outform",
                       "DER").stdout
        return {"content": base64.b64encode(der).decode(), "contentEncoding": "base64"}

    def exchange(self, messages):
        return exchange(self.bin, self.work, self.env, messages)


def message(ident, method, data, profile=None):
    meta = {"format": {"type": "message", "version": "1.0.0.0"},
            "content": {"type": "application/json", "charset": "utf8", "transferEncoding": ""}}
    if profile:
        meta["profile"] = profile
    return {"id": ident, "module": {"type": "crypto", "version": "1.0.0.0"},
            "method": {"type": method, "data": data if isinstance(data, str) else json.dumps(data),
                       "result": ""}, "meta": meta}


def exchange(bin_dir, work, env, messages, with_log=False):
    """Sends the messages to one host started from bin_dir; answers the replies by id, and
    with with_log also the host's log (its standard error)."""
    paths = []
    for index, item in enumerate(messages):
        path = os.path.join(work, "request%d.json" % index)
        with open(path, "w", encoding="utf-8") as out:
            json.dump(item, out)
        paths.append(path)
    result = subprocess.run([os.path.join(bin_dir, "nmh-client"), "--host",
                             os.path.join(bin_dir, "plugin"), "--timeout", "120", *paths],
                            env=env, capture_output=True)
    replies = {}
    for line in result.stdout.decode("utf-8").splitlines():
        if line.startswith("{"):
            reply = json.loads(line)
            if reply.get("id"):
                replies[reply["id"]] = reply
    missing = [m["id"] for m in messages if m["id"] not in replies]
    log = result.stderr.decode("utf-8", errors="replace")
    assert not missing, (missing, log)
    return (replies, log) if with_log else replies


def inline(data):
    return {"content": base64.b64encode(data).decode(), "contentEncoding": "base64"}


def ok(reply):
    assert reply["code"] == "0", reply
    return reply["method"]["result"]


def failed(reply, code):
    assert reply["code"] == str(code), (code, reply)
    return reply


def gost_openssl_conf(folder):
    """Writes an openssl.cnf that loads the GOST engine into folder and hands back its path."""
    path = os.path.join(folder, "openssl.cnf")
    with open(path, "w") as conf:
        conf.write("openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
                   "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
                   "default_algorithms = ALL\n")
    return path


def register_esmart_driver(registry_root):
    """Registers the ESMART driver in the registry stand-in at registry_root, so that no
    installation question waits for a person."""
    with open(os.path.join(registry_root, "registry64.ini"), "w") as ini:
        ini.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\ISBC CORP\\PKCS11\\driver]\npresent=1\n")


def virtual_display(env):
    """Starts Xvfb on a free display number, puts it into env, and hands back the process once
    it answers clients; None when Xvfb or xdotool is missing."""
    if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
        return None
    # Xvfb picks a free display itself and writes its number once it accepts clients, so
    # tests running side by side never share or race for one. Without -noreset the server
    # resets whenever its last client leaves (an xdotool call, a host between two
    # conversations), and a host that connects during the reset fails to start.
    for _ in range(3):
        ready_read, ready_write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(ready_write), "-noreset", "-screen",
                                 "0", "1024x768x24", "-nolisten", "tcp"],
                                pass_fds=(ready_write,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(ready_write)
        with os.fdopen(ready_read) as ready:
            number = ready.readline().strip()
        if number:
            break
        # The server ended before it took a display: start another one.
        xvfb.wait()
    assert number, "Xvfb did not start"
    env["DISPLAY"] = ":" + number
    deadline = time.monotonic() + PERSON_DEADLINE
    while _xdotool(env, "getmouselocation") is None:
        assert time.monotonic() < deadline, "Xvfb on :%s answers no client" % number
        time.sleep(POLL)
    return xvfb


# How often a person looks at the display, how long they wait at most for anything the host
# does, and how long without an effect before a key whose replay is harmless is played again.
POLL = 0.1
PERSON_DEADLINE = 600
PATIENCE = 30


def _xdotool(env, *arguments):
    """The words xdotool printed, or None when it failed: a window it named has gone
    ("BadWindow"), or it did not end in time. A search that finds nothing is no failure."""
    try:
        done = subprocess.run(["xdotool", *arguments], env=env, capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0 and (arguments[0] != "search" or done.stderr.strip()):
        return None
    return [word.decode() for word in done.stdout.split()]


class Person:
    """A person at the virtual display who answers the host's dialogs, on a thread of its own:
    `actions` holds one list of keys (text, or "key:<name>") for each dialog, in the order the
    host shows them. `finish()` after the conversation ends the wait for dialogs that did not
    come and hands back how many were answered.

    Every step waits for the effect of the one before, never for a fixed time. A dialog is a
    window of the host that this person has not seen before (a window of an earlier host may
    still be listed while the server tears it down); keys go to it once it is mapped and
    holds the input focus, and a window that vanishes first is looked for again. Return is
    done once the soft token's trace ($ORVALEN_SOFTTOKEN_TRACE) shows one more login or the
    dialog has gone, Escape once the dialog has gone; the next dialog is awaited once this one
    has gone. Keys in between have no effect anyone can see: they reach the focused dialog in
    order. When an effect has not come for a long while and the dialog is still there, a key
    is played again, to that window alone: Escape, which cannot do more than the first one
    would have; Return when the trace shows no login since it was played, or, without a
    trace, when it is the key that ends the dialog (a dialog that has taken it reads no more
    keys)."""

    def __init__(self, env, actions):
        self.env = env
        self.actions = [list(keys) for keys in actions]
        self.trace = env.get("ORVALEN_SOFTTOKEN_TRACE")
        self.answered = 0
        self.failure = None
        self.stopped = threading.Event()
        # Windows are known by their id and their process: a later host may be given the id
        # of a window an earlier one had.
        self.seen = set(self._wait(self._listing)[0])
        self.thread = threading.Thread(target=self._play, daemon=True)
        self.thread.start()

    def finish(self):
        """Called once the conversation has ended: stops waiting for more dialogs, and hands
        back the number of dialogs answered."""
        self.stopped.set()
        self.thread.join(PERSON_DEADLINE)
        assert not self.thread.is_alive(), "the person is still at the display"
        if self.failure is not None:
            raise self.failure
        return self.answered

    def note(self, text):
        print("person: " + text, file=sys.stderr, flush=True)

    def _play(self):
        try:
            for keys in self.actions:
                window = self._answer(keys)
                if window is None:
                    return
                self.answered += 1
        except BaseException as error:  # handed to finish()
            self.failure = error

    def _windows(self):
        """The host's mapped windows as (id, pid), topmost last; None when the display could
        not be read just now. A window that goes while it is asked for its process is left
        out: it is no dialog to answer."""
        found = _xdotool(self.env, "search", "--onlyvisible", "--classname", "plugin")
        if found is None:
            return None
        windows = []
        for window in found:
            pid = _xdotool(self.env, "getwindowpid", window)
            if pid:
                windows.append((window, pid[0]))
        return windows

    def _listing(self):
        """_windows() in a list, so that no window at all is an answer too."""
        windows = self._windows()
        return None if windows is None else [windows]

    def _visible(self, window):
        """Whether window is still mapped; None when the display could not be read."""
        found = _xdotool(self.env, "search", "--onlyvisible", "--classname", "plugin")
        return None if found is None else window in found

    def _wait(self, done, until=None):
        """Polls done() until it answers something true, which it hands back, or until until()
        does (None); raises when the deadline passes."""
        deadline = time.monotonic() + PERSON_DEADLINE
        while True:
            result = done()
            if result:
                return result
            if until is not None and until():
                return None
            assert time.monotonic() < deadline, "the host did nothing a person waits for"
            time.sleep(POLL)

    def _new_dialog(self):
        windows = self._windows()
        if windows is None:
            return None
        fresh = [each for each in windows if each not in self.seen]
        return fresh[-1] if fresh else None

    def _focus(self, window):
        """True once window holds the input focus, False when it has gone first."""
        def focused():
            visible = self._visible(window)
            if visible is False:
                return "gone"
            if visible and _xdotool(self.env, "windowfocus", "--sync", window) is not None \
                    and _xdotool(self.env, "getwindowfocus") == [window]:
                return "focused"
            return None
        return self._wait(focused) == "focused"

    def _logins(self):
        """The logins the soft token's trace records (complete lines only)."""
        try:
            with open(self.trace, "rb") as trace:
                lines = trace.read().split(b"\n")[:-1]
        except FileNotFoundError:
            return 0
        return sum(1 for line in lines if b" C_Login " in line)

    def _press(self, key, window=None):
        """One key or text; with window it goes to that window alone."""
        target = ["--window", window] if window else []
        if key.startswith("key:"):
            return _xdotool(self.env, "key", *target, key[4:]) is not None
        return _xdotool(self.env, "type", *target, "--delay", "20", key) is not None

    def _answer(self, keys):
        """Plays keys on the next dialog; the dialog's window, None when stopped first."""
        while True:
            dialog = self._wait(self._new_dialog, self.stopped.is_set)
            if dialog is None:
                return None
            self.seen.add(dialog)
            window = dialog[0]
            if self._focus(window):
                break
            self.note("window %s went before it took the focus; looking again" % window)
        for index, key in enumerate(keys):
            if index > 0 and not self._focus(window):
                # The dialog ended before this key (say, a PIN taken earlier than planned).
                self.note("window %s went before %r" % (window, key))
                return window
            logins = self._logins() if self.trace else None
            self._press(key)
            if key in ("key:Return", "key:Escape"):
                self._effect(window, key, logins, index == len(keys) - 1)
        # The next dialog is a new window: this one goes first.
        self._wait(lambda: self._visible(window) is False)
        return window

    def _effect(self, window, key, logins, last):
        """Waits until key has had its effect on window, playing it again where harmless;
        last: the key ends the dialog."""
        def seen():
            if logins is not None and key == "key:Return" and self._logins() > logins:
                return True
            return self._visible(window) is False

        deadline = time.monotonic() + PERSON_DEADLINE
        while True:
            patience = time.monotonic() + PATIENCE
            if self._wait(seen, lambda: time.monotonic() > patience):
                return
            assert time.monotonic() < deadline, "%s had no effect on window %s" % (key, window)
            replay = key == "key:Escape" or (self._logins() == logins if logins is not None
                                             else last)
            if not replay:
                continue
            self.note("no effect of %s on window %s yet; playing it again" % (key, window))
            self._press(key, window)


def pin_typist(env, actions):
    """A Person who answers the host's dialogs with the actions (see Person)."""
    return Person(env, actions)


def loading_env(env, library):
    """The environment for a program built without sanitizers (pkcs11-tool) that loads
    `library` of ours: when the library was built with AddressSanitizer, its shared runtime is
    preloaded, without which the program cannot load it."""
    linked = subprocess.run(["ldd", library], capture_output=True, text=True).stdout
    for line in linked.splitlines():
        if "libclang_rt.asan" in line and "=>" in line:
            # The program's own leaks are not ours to report.
            return dict(env, LD_PRELOAD=line.split("=>")[1].split("(")[0].strip(),
                        ASAN_OPTIONS=env.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    return env
