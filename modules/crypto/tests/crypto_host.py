"""The set-up that process tests of the Crypto module share: the fixtures of the OpenSSL
layer, a CryptoAPI stand-in root with GOST 2012-256, 2012-512 and RSA providers whose
containers hold the fixtures' keys (their certificates in "my", the CA in "root"), and
requests sent to the real host by nmh-client."""
import base64
import json
import os
import subprocess
import tempfile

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


def exchange(bin_dir, work, env, messages):
    """Sends the messages to one host started from bin_dir; answers the replies by id."""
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
    assert not missing, (missing, result.stderr.decode(errors="replace"))
    return replies


def inline(data):
    return {"content": base64.b64encode(data).decode(), "contentEncoding": "base64"}


def ok(reply):
    assert reply["code"] == "0", reply
    return reply["method"]["result"]


def failed(reply, code):
    assert reply["code"] == str(code), (code, reply)
    return reply
