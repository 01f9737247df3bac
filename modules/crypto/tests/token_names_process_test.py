#!/usr/bin/env python3
"""Naming tokens and writing certificates onto them through the real host, with soft-token
copies as the vendor libraries: the tokens listing by Cyrillic labels and the localized model
name, names that are no UTF-8 text, addCertificate into a store named by that model name,
beside a container that holds another key or none, and with a library that stops working
after the host has listed the tokens. softtoken-admin reads the tokens independently; the PIN
of the one write is typed into the host's dialog on a virtual display.
Usage: token_names_process_test.py BIN_DIR"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

import crypto_host
from crypto_host import message

BIN = sys.argv[1]
WORK = tempfile.mkdtemp()
ENV = dict(os.environ, HOME=os.path.join(WORK, "home"),
           ORVALEN_SOFTTOKEN_ROOT=os.path.join(WORK, "softtoken"),
           ORVALEN_SOFTTOKEN_TRACE=os.path.join(WORK, "trace"),
           ORVALEN_SOFTTOKEN_INJECT=os.path.join(WORK, "inject"),
           ORVALEN_WINCRYPT_ROOT=os.path.join(WORK, "wincrypt"),
           ORVALEN_REGISTRY_ROOT=os.path.join(WORK, "registry"))
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    ENV.pop(name, None)
for folder in ("HOME", "ORVALEN_WINCRYPT_ROOT", "ORVALEN_REGISTRY_ROOT"):
    os.makedirs(ENV[folder])
crypto_host.register_esmart_driver(ENV["ORVALEN_REGISTRY_ROOT"])
open(ENV["ORVALEN_SOFTTOKEN_INJECT"], "w").close()
LIBRARIES = {}
for variable, file_name in (("ORVALEN_RUTOKEN_LIBRARY", "librtpkcs11ecp.so"),
                            ("ORVALEN_JACARTA_LIBRARY", "libjcPKCS11-2.so")):
    LIBRARIES[variable] = os.path.join(WORK, file_name)
    shutil.copyfile(os.path.join(BIN, "libplugin_softtoken.so"), LIBRARIES[variable])
SO_PIN, USER_PIN = "87654321", "12345678"
TOKEN = "Rutoken ECP 0A0B0C01"
LABEL = "Подпись главбуха"
OPENSSL_CONF = crypto_host.gost_openssl_conf(WORK)
OSSL = dict(ENV, OPENSSL_CONF=OPENSSL_CONF)


def run(*command, data=None, env=ENV):
    return subprocess.run(command, env=env, check=True, capture_output=True, input=data)


def admin(*arguments, pins=""):
    return run(os.path.join(BIN, "softtoken-admin"), *arguments,
               data=pins.encode()).stdout.decode()


def objects():
    """Every object line of softtoken-admin's listing, with the slot it belongs to."""
    found, slot = [], None
    for line in admin("list").splitlines():
        if line.startswith("slot "):
            slot = line.split(":", 1)[0]
        elif line.strip():
            found.append(slot + " " + line.strip())
    return sorted(found)


def issue(name, serial):
    """A GOST 2012-256 key and its self-signed certificate: key file and DER."""
    key, pem = os.path.join(WORK, name + ".key"), os.path.join(WORK, name + ".pem")
    run("openssl", "genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out",
        key, env=OSSL)
    run("openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=" + name,
        "-md_gost12_256", "-days", "30", "-set_serial", serial, "-addext",
        "keyUsage=critical,digitalSignature", "-out", pem, env=OSSL)
    return key, run("openssl", "x509", "-in", pem, "-outform", "DER", env=OSSL).stdout


def encoded(der):
    return {"content": base64.b64encode(der).decode(), "contentEncoding": "base64"}


def environment(*variables):
    """The host's environment with only the named vendor libraries set."""
    env = dict(ENV)
    for variable in variables:
        env[variable] = LIBRARIES[variable]
    return env


def exchange(env, *messages):
    return crypto_host.exchange(BIN, WORK, env, list(messages))


def serials(reply):
    assert reply["code"] == "0", reply
    result = reply["method"]["result"]
    listed = json.loads(result) if isinstance(result, str) else result
    return sorted(token["serial"] for token in listed)


def logins():
    with open(ENV["ORVALEN_SOFTTOKEN_TRACE"]) as trace:
        return sum(1 for line in trace if " C_Login " in line)


class Conversation:
    """One host whose requests are sent one at a time, so that the test can change the
    token between them."""

    def __init__(self, env):
        self.log = open(os.path.join(WORK, "conversation.log"), "wb")
        self.process = subprocess.Popen(
            [os.path.join(BIN, "nmh-client"), "--host", os.path.join(BIN, "plugin"),
             "--timeout", "120", "-"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self.log)

    def ask(self, request):
        self.process.stdin.write((json.dumps(request) + "\n").encode())
        self.process.stdin.flush()
        while True:
            line = self.process.stdout.readline()
            assert line, "the host ended before answering " + request["id"]
            if line.startswith(b"{"):
                reply = json.loads(line)
                if reply.get("id") == request["id"]:
                    return reply

    def close(self):
        self.process.stdin.close()
        self.process.wait(120)
        self.log.close()


for slot, model, label, serial, firmware in (
        ("0", "Rutoken ECP", LABEL, "0A0B0C01", "2.1"),
        ("1", "Rutoken ECP", "", "0A0B0C02", "2.0"),
        ("2", "Rutoken ECP 3.0", "бухгалтерия", "0A0B0C03", "3.0"),
        ("3", "JaCarta GOST 2.0", "", "2001", "2.0")):
    admin("init-token", "--slot", slot, "--model", model, "--label", label, "--serial", serial,
          "--firmware", firmware, pins=SO_PIN + "\n" + USER_PIN + "\n")
mine_key, mine = issue("Named mine", "0x71")
other_key, _ = issue("Named other", "0x72")
admin("import-key", "--slot", "0", "--key", mine_key, "--id", "rt1-mine", pins=USER_PIN + "\n")
admin("import-key", "--slot", "0", "--key", other_key, "--id", "rt1-other",
      pins=USER_PIN + "\n")
initial = objects()

# Names as the tokens hold them, in any letter case, Cyrillic as Latin: a label names its
# token alone, the localized model name the Rutoken ECP tokens of its generation; a name no
# token carries, Cyrillic or not, names none (not the tokens without a label).
cases = [(LABEL, ["0A0B0C01"]),
         ("подпись ГЛАВБУХА", ["0A0B0C01"]),
         ("БУХГАЛТЕРИЯ", ["0A0B0C03"]),
         ("рутокен эцп 2.0", ["0A0B0C01", "0A0B0C02"]),
         ("РУТОКЕН ЭЦП 2.0", ["0A0B0C01", "0A0B0C02"]),
         ("Рутокен ЭЦП 3.0", ["0A0B0C03"]),
         ("rutoken ECP", ["0A0B0C01", "0A0B0C02"]),
         ("Несуществующий токен", []),
         ("Подпись", []),
         ("no such token", [])]
both = environment("ORVALEN_RUTOKEN_LIBRARY", "ORVALEN_JACARTA_LIBRARY")
replies = exchange(both, *[message("name%d" % i, "tokens", {"store": name})
                           for i, (name, _) in enumerate(cases)],
                   message("all", "tokens", {}))
for i, (name, expected) in enumerate(cases):
    assert serials(replies["name%d" % i]) == expected, (name, replies["name%d" % i])
assert serials(replies["all"]) == ["0A0B0C01", "0A0B0C02", "0A0B0C03", "2001"], replies["all"]

# Names that are no UTF-8 text: a lone surrogate escaped in the request's JSON, and
# Windows-1251 bytes written raw into the frame. Either an error reply or no token.
raw = message("raw", "tokens", '{"store":"@"}')
bad = [message("surrogate", "tokens", '{"store":"\\udcff"}'),
       message("surrogate-add", "addCertificate",
               json.dumps({"certificate": encoded(mine), "store": "\udcff",
                           "container": "rt1-mine"}))]
replies = exchange(both, *bad)
for ident in ("surrogate", "surrogate-add"):
    reply = replies[ident]
    assert reply["code"] != "0" or (ident == "surrogate" and serials(reply) == []), reply
raw_path = os.path.join(WORK, "raw.json")
with open(raw_path, "wb") as out:
    out.write(json.dumps(raw).encode().replace(b"@", LABEL.encode("cp1251")))
answered = subprocess.run([os.path.join(BIN, "nmh-client"), "--host",
                           os.path.join(BIN, "plugin"), "--timeout", "120", raw_path],
                          env=both, capture_output=True)
raw_replies = [json.loads(line) for line in answered.stdout.decode("utf-8").splitlines()
               if line.startswith("{") and json.loads(line).get("id") == "raw"]
assert len(raw_replies) == 1, answered.stderr.decode(errors="replace")
assert raw_replies[0]["code"] != "0" or serials(raw_replies[0]) == [], raw_replies
assert objects() == initial

# addCertificate headless: into the store named by the localized model name it goes on to
# the PIN, which nobody can give (20003); beside a container that holds another key, or
# that no key has, it is refused (30005) before any PIN. Nothing is written.
rutoken = environment("ORVALEN_RUTOKEN_LIBRARY")
replies = exchange(rutoken,
                   message("alias", "addCertificate", {"certificate": encoded(mine),
                                                       "store": "Рутокен ЭЦП 2.0",
                                                       "container": "rt1-mine"}),
                   message("other", "addCertificate", {"certificate": encoded(mine),
                                                       "store": TOKEN,
                                                       "container": "rt1-other"}),
                   message("nokey", "addCertificate", {"certificate": encoded(mine),
                                                       "store": TOKEN,
                                                       "container": "rt1-nobody"}))
assert replies["alias"]["code"] == "20003", replies["alias"]
assert replies["other"]["code"] == "30005", replies["other"]
assert replies["nokey"]["code"] == "30005", replies["nokey"]
assert objects() == initial
assert logins() == 0

# The library stops initialising after the host has listed the tokens with its cache on:
# the token store still comes from the cache, but nothing can be written, and the host
# says so instead of answering success.
conversation = Conversation(rutoken)
try:
    cache = message("cache", "cache", "true")
    cache["module"]["type"] = "system"
    assert conversation.ask(cache)["code"] == "0"
    assert serials(conversation.ask(message("list", "tokens", {"store": TOKEN}))) == \
        ["0A0B0C01"]
    with open(ENV["ORVALEN_SOFTTOKEN_INJECT"], "w") as inject:
        inject.write("* C_Initialize 0x6\n")
    failed = conversation.ask(message("unusable", "addCertificate",
                                      {"certificate": encoded(mine), "store": TOKEN}))
    assert failed["code"] not in ("0", ""), failed
    with open(ENV["ORVALEN_SOFTTOKEN_INJECT"], "w") as inject:
        inject.write("")
finally:
    conversation.close()
assert objects() == initial

xvfb = crypto_host.virtual_display(ENV)
if xvfb is None:
    print("token names through the host: ok (no Xvfb/xdotool: PIN entry skipped)")
    shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0)
rutoken["DISPLAY"] = ENV["DISPLAY"]
try:
    # With the PIN typed, the store named by the model name in lower case takes the
    # certificate beside its own key: one new object, carrying that container's id.
    typist = crypto_host.pin_typist(ENV, [[USER_PIN, "key:Return"]])
    replies = exchange(rutoken, message("write", "addCertificate",
                                        {"certificate": encoded(mine),
                                         "store": "рутокен эцп 2.0",
                                         "container": "rt1-mine"}))
    typist.finish()
    assert replies["write"]["code"] == "0", replies["write"]
    assert replies["write"]["method"]["result"] == "rt1-mine", replies["write"]
    added = sorted(set(objects()) - set(initial))
    assert added == ['slot 0 class 1 id %s label "Named mine"' % "rt1-mine".encode().hex()], \
        (added, objects())
    assert set(initial) <= set(objects())
finally:
    xvfb.terminate()
    xvfb.wait()
print("token names through the host: ok")
shutil.rmtree(WORK, ignore_errors=True)
