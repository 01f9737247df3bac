"""The set-up that process tests of the Crypto module share: the fixtures of the OpenSSL
layer, a CryptoAPI stand-in root with GOST 2012-256, 2012-512 and RSA providers whose
containers hold the fixtures' keys (their certificates in "my", the CA in "root"), and
requests sent to the real host by nmh-client."""
import base64
import glob
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "libs", "testing"))
import person  # noqa: E402  (the shared person at a virtual display)
from person import virtual_display  # noqa: E402,F401  (the tests' display)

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
        # The user's data folder named as well: the stand-in seals keys with the user key
        # kept there, which must be this run's own.
        self.env = dict(os.environ, HOME=os.path.join(self.work, "home"),
                        XDG_DATA_HOME=os.path.join(self.work, "home", ".local", "share"),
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


def snapshot(folder):
    """Every entry below folder (links not followed): mode, owner, bytes."""
    entries = {}
    for base, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(base, name)
            info = os.lstat(path)
            state = (info.st_mode, info.st_uid)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as data:
                    state += (data.read(),)
            entries[os.path.relpath(path, folder)] = state
    return entries


def open_paths(pid):
    """The paths of the files that the process pid has open now."""
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except FileNotFoundError:
        return []
    paths = []
    for name in names:
        try:
            paths.append(os.readlink(os.path.join(fds, name)))
        except OSError:
            pass  # closed meanwhile
    return paths


class LiveHost:
    """One host started from bin_dir with the extension's origin, as a browser starts it, and
    driven over its pipes: `send` writes a request frame, a thread of its own reads the frames
    of standard output (with read=False only the three start-up frames, then nothing more, so
    that the pipe fills), and the log goes to a file of work that a person at the display
    reads and a failing test leaves behind (person.record)."""

    def __init__(self, bin_dir, work, env, read=True):
        self.log_path = person.record.host_log(work)
        with open(self.log_path, "wb") as errors:
            self.process = subprocess.Popen(
                [os.path.join(bin_dir, "plugin"), "chrome-extension://test/"], env=env,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors)
        self.messages = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, args=(None if read else 3,),
                                       daemon=True)
        self.reader.start()
        if not read:
            self.reader.join(person.PERSON_DEADLINE)
            assert len(self.messages) == 3, (self.messages, self.log()[-3000:])

    def _read(self, count):
        output = self.process.stdout.fileno()

        def exactly(size):
            data = b""
            while len(data) < size:
                more = os.read(output, size - len(data))
                if not more:
                    return None
                data += more
            return data

        while count is None or len(self.messages) < count:
            head = exactly(4)
            body = head and exactly(struct.unpack("<I", head)[0])
            if body is None:
                return
            with self.lock:
                self.messages.append(json.loads(body.decode("utf-8")))

    def send(self, request):
        data = json.dumps(request).encode("utf-8")
        self.process.stdin.write(struct.pack("<I", len(data)) + data)
        self.process.stdin.flush()

    def close_pipes(self):
        """Closes both ends that the browser holds, as a browser that has gone does."""
        self.process.stdin.close()
        self.process.stdout.close()

    def log(self):
        with open(self.log_path, "rb") as text:
            return text.read().decode("utf-8", errors="replace")

    def wait_until(self, done, what):
        """Polls done() until it is true; fails when the host ends first or the deadline
        passes."""
        deadline = time.monotonic() + person.PERSON_DEADLINE
        while not done():
            assert self.process.poll() is None, "the host ended before %s\n%s" % (
                what, self.log()[-3000:])
            assert time.monotonic() < deadline, "waited in vain for " + what
            time.sleep(0.02)

    def opened(self, folder):
        """Whether the host has a file of folder open now."""
        return any(path.startswith(folder + os.sep) for path in open_paths(self.process.pid))

    def wait(self, timeout):
        """The exit code, or None when the host still runs after timeout seconds."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def has(self, ident):
        """Whether a frame with id ident has been read so far."""
        with self.lock:
            return any(frame.get("id") == ident for frame in self.messages)

    def reply(self, ident):
        """The frame with id ident that the host wrote before it ended; None when there is
        none. Call once the host has ended."""
        self.reader.join(person.PERSON_DEADLINE)
        with self.lock:
            for frame in self.messages:
                if frame.get("id") == ident:
                    return frame
        return None


def linked_libraries(program):
    """What ldd says of program."""
    return subprocess.run(["ldd", program], capture_output=True, text=True).stdout


def private_bin(source_bin, bin_dir, programs):
    """Copies the host, its modules and shipped files, the libraries beside it and programs
    into bin_dir (which it makes): certificateRequest keeps csr.db beside the host, so a private
    copy keeps a run's file apart."""
    os.makedirs(bin_dir)
    names = ["plugin", "nmh-client", "config.json", "style.css", "modules"] + list(programs)
    names += [os.path.basename(p) for p in glob.glob(os.path.join(source_bin, "*.so"))]
    for name in names:
        source = os.path.join(source_bin, name)
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(bin_dir, name))
        elif os.path.exists(source):
            shutil.copy2(source, os.path.join(bin_dir, name))
    return bin_dir


def edition_bin(source_bin, host, edition):
    """A private copy of the host in host's work folder whose user configuration names the
    edition: the host keeps that file beside its program."""
    bin_dir = private_bin(source_bin, host.path("bin-" + edition), ())
    with open(os.path.join(bin_dir, "config.json"), encoding="utf-8") as shipped:
        config = json.load(shipped)
    config["format"]["category"] = edition
    with open(os.path.join(bin_dir, "config.json.user"), "w", encoding="utf-8") as out:
        json.dump(config, out)
    return bin_dir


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
    # The host's log goes to a file that a person at the display reads while the host runs,
    # and that a failing test leaves behind.
    with open(person.record.host_log(work), "w+b") as errors:
        result = subprocess.run([os.path.join(bin_dir, "nmh-client"), "--host",
                                 os.path.join(bin_dir, "plugin"), "--timeout", "120", *paths],
                                env=env, stdout=subprocess.PIPE, stderr=errors)
        errors.seek(0)
        result.stderr = errors.read()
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


class Conversation:
    """One host started from bin_dir through nmh-client, asked one request at a time, so that
    a test may look at the running host between its requests."""

    def __init__(self, bin_dir, work, env):
        self.log_path = person.record.host_log(work)
        self.errors = open(self.log_path, "w+b")
        self.client = subprocess.Popen(
            [os.path.join(bin_dir, "nmh-client"), "--host", os.path.join(bin_dir, "plugin"),
             "--timeout", "120", "-"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors)

    def ask(self, request):
        """Sends the request and answers its reply."""
        self.client.stdin.write(json.dumps(request).encode() + b"\n")
        self.client.stdin.flush()
        while True:
            line = self.client.stdout.readline()
            assert line, ("the host ended before it answered", request["id"], self.log())
            if line.startswith(b"{"):
                reply = json.loads(line)
                if reply.get("id") == request["id"]:
                    return reply

    def host_pid(self):
        """The pid of the host the client started; waits until the client has started it."""
        deadline = time.monotonic() + person.PERSON_DEADLINE
        tasks = "/proc/%d/task" % self.client.pid
        while True:
            pids = []
            for task in os.listdir(tasks):
                with open(os.path.join(tasks, task, "children")) as children:
                    pids += children.read().split()
            if pids:
                [pid] = pids
                return int(pid)
            assert self.client.poll() is None, ("the client ended", self.log())
            assert time.monotonic() < deadline, "the client started no host"
            time.sleep(0.01)

    def peak_memory(self):
        """The host's peak resident memory so far, in bytes (VmHWM)."""
        with open("/proc/%d/status" % self.host_pid()) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmHWM for the host")

    def log(self):
        self.errors.flush()
        with open(self.log_path, "rb") as log:
            return log.read().decode("utf-8", errors="replace")

    def close(self):
        self.client.stdin.close()
        self.client.wait(timeout=120)
        self.client.stdout.close()
        self.errors.close()


def inline(data):
    return {"content": base64.b64encode(data).decode(), "contentEncoding": "base64"}


def ok(reply):
    assert reply["code"] == "0", reply
    return reply["method"]["result"]


def common_names(reply):
    """The common names of the subjects that a certificates listing holds."""
    result = ok(reply)
    names = set()
    for entry in json.loads(result) if isinstance(result, str) else result:
        for part in entry["subject"].replace(";", ",").split(","):
            name, _, value = part.strip().partition("=")
            if name.upper() in ("CN", "2.5.4.3"):
                names.add(value)
    return names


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


def soft_rutoken(bin_dir, work, env):
    """Registers the ESMART driver in env's registry stand-in and makes a copy of the soft
    token under the Rutoken library's name in work, which env then names; its path."""
    register_esmart_driver(env["ORVALEN_REGISTRY_ROOT"])
    library = os.path.join(work, "librtpkcs11ecp.so")
    shutil.copyfile(os.path.join(bin_dir, "libplugin_softtoken.so"), library)
    env["ORVALEN_RUTOKEN_LIBRARY"] = library
    return library


def pin_typed(bin_dir, work, env, pin, count, messages):
    """The replies to the messages while a person types the PIN into `count` dialogs."""
    typist = pin_typist(env, [[pin, "key:Return"]] * count)
    replies = exchange(bin_dir, work, env, list(messages))
    typist.finish()
    return replies


def pin_typist(env, actions):
    """A Person who answers the host's secret prompts with the actions (see person.Person)."""
    return person.Person(env, actions)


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
