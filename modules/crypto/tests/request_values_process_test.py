#!/usr/bin/env python3
"""Certificate requests that would lose or invent part of what was asked, through the real host
on both roads (a CryptoAPI provider of the stand-in and a soft token, the PIN typed into the
host's dialog on a virtual display): a NUL in a subject, extension or attribute value and a
certificate policy that is no dotted-decimal OID answer 30041 and leave the stand-in's root,
the token's objects and csr.db exactly as they were; good policies reach the request as asked.
Usage: request_values_process_test.py BIN_DIR FIXTURE_SCRIPT"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

import crypto_host
from crypto_host import CP256, message

SOURCE_BIN, MAKE_FIXTURES = sys.argv[1:3]
WORK = tempfile.mkdtemp()
BIN = crypto_host.private_bin(SOURCE_BIN, os.path.join(WORK, "bin"),
                              ["softtoken-admin", "wincrypt-admin"])
FIX = os.path.join(WORK, "fixtures")
subprocess.run(["bash", MAKE_FIXTURES, FIX], check=True, stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL)
ENV = dict(os.environ, HOME=os.path.join(WORK, "home"),
           XDG_DATA_HOME=os.path.join(WORK, "home", ".local", "share"),
           ORVALEN_SOFTTOKEN_ROOT=os.path.join(WORK, "softtoken"),
           ORVALEN_WINCRYPT_ROOT=os.path.join(WORK, "wincrypt"),
           ORVALEN_REGISTRY_ROOT=os.path.join(WORK, "registry"))
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "OPENSSL_CONF"):
    ENV.pop(name, None)
for folder in ("HOME", "ORVALEN_REGISTRY_ROOT"):
    os.makedirs(ENV[folder])
RUTOKEN = crypto_host.soft_rutoken(BIN, WORK, ENV)
SO_PIN, USER_PIN = "87654321", "12345678"
TOKEN = "Rutoken ECP 0A0B0C01"
OSSL = dict(ENV, OPENSSL_CONF=os.path.join(FIX, "openssl.cnf"))
DB = os.path.join(BIN, "csr.db")


def run(*command, data=None, env=ENV):
    return subprocess.run(command, env=env, check=True, capture_output=True, input=data)


run(os.path.join(BIN, "wincrypt-admin"), "add-provider", "--name", CP256, "--type", "80",
    "--key", "gost2012_256", "--version", "5.0")
run(os.path.join(BIN, "softtoken-admin"), "init-token", "--slot", "0", "--model", "Rutoken ECP",
    "--label", "requests", "--serial", "0A0B0C01",
    data=(SO_PIN + "\n" + USER_PIN + "\n").encode())


def state():
    """Everything a request could write: the stand-in's root, the token's files and csr.db."""
    return (crypto_host.snapshot(ENV["ORVALEN_WINCRYPT_ROOT"]),
            crypto_host.snapshot(ENV["ORVALEN_SOFTTOKEN_ROOT"]),
            open(DB, "rb").read() if os.path.exists(DB) else None)


def token_objects():
    """Every object of the token as pkcs11-tool lists it, after a login."""
    listing = run("pkcs11-tool", "--module", RUTOKEN, "--slot-index", "0", "--login", "--pin",
                  USER_PIN, "--list-objects", env=crypto_host.loading_env(ENV, RUTOKEN))
    return listing.stdout.decode()


def request(ident, provider, **changes):
    data = {"subject": "CN=Request Values;C=RU", "provider": provider,
            "keyUsage": "digitalSignature;nonRepudiation"}
    if provider == TOKEN:
        data["publicKeyAlgorithmParamSet"] = "1.2.643.7.1.2.1.1.1"
    data.update(changes)
    return message(ident, "certificateRequest", data)


# What a NUL would cut short, and policies that are no dotted-decimal OID.
BAD = {
    "nul-cn": {"subject": "CN=a\u0000b;O=x\u0000y"},
    "nul-later-o": {"subject": "CN=a;O=x\u0000y"},
    "nul-extension": {"subjectAlternativeNames": "host\u0000.example"},
    "nul-principal": {"userPrincipalName": "user\u0000@example.org"},
    "nul-attribute": {"validityPeriod": "Days", "validityPeriodUnits": "1\u00002"},
    "policy-letters": {"certificatePolicies": "1.2.abc"},
    "policy-empty-arc": {"certificatePolicies": "1..2"},
    "policy-first-arc": {"certificatePolicies": "3.1"},
    "policy-one-arc": {"certificatePolicies": "1"},
    "policy-leading-dot": {"certificatePolicies": ".1.2"},
    "policy-trailing-dot": {"certificatePolicies": "1.2."},
    "policy-name": {"certificatePolicies": "1.2.643.100.113.1;policyA"},
}
GOOD_POLICIES = ["1.2.643.100.113.1", "1.2.643.100.113.2"]


def policy_names(oids):
    """How openssl names each OID, as `openssl req -text` lists it."""
    names = []
    for oid in oids:
        parsed = run("openssl", "asn1parse", "-genstr", "OBJECT:" + oid, env=OSSL).stdout.decode()
        names.append(parsed.split(":", 3)[-1].strip())
    return names


def listed_policies(reply):
    assert reply["code"] == "0", reply
    response = json.loads(reply["method"]["result"])
    der = os.path.join(WORK, "request.der")
    with open(der, "wb") as out:
        out.write(base64.b64decode(response["request"]["content"]))
    run("openssl", "req", "-inform", "DER", "-in", der, "-verify", "-noout", env=OSSL)
    text = run("openssl", "req", "-inform", "DER", "-in", der, "-noout", "-text",
               env=OSSL).stdout.decode()
    return [line.split(":", 1)[1].strip() for line in text.splitlines()
            if line.strip().startswith("Policy:")]


def check_refusals(provider, replies, before):
    for ident in BAD:
        assert replies[ident]["code"] == "30041", (provider, ident, replies[ident])
    after = state()
    assert after == before, (provider, "something was written")


# The CryptoAPI road: nothing asks a person.
before = state()
replies = crypto_host.exchange(BIN, WORK, ENV,
                               [request(ident, CP256, **changes) for ident, changes in BAD.items()])
check_refusals(CP256, replies, before)
replies = crypto_host.exchange(BIN, WORK, ENV, [request(
    "good", CP256, certificatePolicies=";".join(GOOD_POLICIES))])
assert listed_policies(replies["good"]) == policy_names(GOOD_POLICIES), replies["good"]
print("request values on the CryptoAPI road: ok")

xvfb = crypto_host.virtual_display(ENV)
if xvfb is None:
    print("request values through the host: ok (no Xvfb/xdotool: the token road skipped)")
    shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0)


def typed(count, *messages):
    return crypto_host.pin_typed(BIN, WORK, ENV, USER_PIN, count, messages)


try:
    objects = token_objects()
    before = state()
    replies = typed(len(BAD), *[request(ident, TOKEN, **changes) for ident, changes in BAD.items()])
    check_refusals(TOKEN, replies, before)
    assert token_objects() == objects
    replies = typed(1, request("good", TOKEN, certificatePolicies=";".join(GOOD_POLICIES)))
    assert listed_policies(replies["good"]) == policy_names(GOOD_POLICIES), replies["good"]
finally:
    xvfb.terminate()
    xvfb.wait()
print("request values on the token road: ok")
shutil.rmtree(WORK, ignore_errors=True)
