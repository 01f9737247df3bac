#!/usr/bin/env python3
"""Tokens that come and go under one running host with its cache switch as it starts (on),
soft-token copies as the Rutoken library and certificates in "my": a deleted token leaves the
"certificates" and "providers" listings, a token put in joins them, a token that answers
CKR_TOKEN_NOT_PRESENT or CKR_DEVICE_ERROR while it is listed leaves the listings without it
and a request naming it answers its error, and a token pulled out while it signs answers the
token's error with nothing written. softtoken-admin changes the tokens between requests.
Usage: token_presence_process_test.py BIN_DIR MAKE_FIXTURES"""
import base64
import json
import os
import shutil
import subprocess
import sys

import crypto_host
from crypto_host import message

BIN, MAKE_FIXTURES = sys.argv[1], sys.argv[2]
HOST = crypto_host.Host(BIN, MAKE_FIXTURES)
WORK = HOST.work
ENV = dict(HOST.env, ORVALEN_SOFTTOKEN_ROOT=HOST.path("softtoken"),
           ORVALEN_SOFTTOKEN_TRACE=HOST.path("trace"),
           ORVALEN_SOFTTOKEN_INJECT=HOST.path("inject"),
           ORVALEN_REGISTRY_ROOT=HOST.path("registry"))
for name in ("ORVALEN_JACARTA_LIBRARY", "ORVALEN_ESMART_LIBRARY"):
    ENV.pop(name, None)
os.makedirs(ENV["ORVALEN_REGISTRY_ROOT"])
crypto_host.soft_rutoken(BIN, WORK, ENV)
SO_PIN, USER_PIN = "87654321", "12345678"
OSSL = dict(ENV, OPENSSL_CONF=crypto_host.gost_openssl_conf(WORK))


def run(*command, data=None, env=ENV):
    return subprocess.run(command, env=env, check=True, capture_output=True, input=data)


def admin(*arguments, pins=""):
    return run(os.path.join(BIN, "softtoken-admin"), *arguments,
               data=pins.encode()).stdout.decode()


def inject(text):
    with open(ENV["ORVALEN_SOFTTOKEN_INJECT"], "w") as out:
        out.write(text)


def put_in(slot, serial):
    """A Rutoken in the slot with a GOST key and its certificate "token <serial>"; the
    certificate's DER."""
    admin("init-token", "--slot", str(slot), "--model", "Rutoken ECP", "--label", "t" + serial,
          "--serial", serial, pins=SO_PIN + "\n" + USER_PIN + "\n")
    key, pem = HOST.path(serial + ".key"), HOST.path(serial + ".pem")
    run("openssl", "genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out",
        key, env=OSSL)
    run("openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=token " + serial,
        "-md_gost12_256", "-days", "30", "-set_serial", "0x" + serial, "-addext",
        "keyUsage=critical,digitalSignature", "-out", pem, env=OSSL)
    admin("import-key", "--slot", str(slot), "--key", key, "--id", "k" + serial,
          pins=USER_PIN + "\n")
    admin("import-cert", "--slot", str(slot), "--cert", pem, "--id", "k" + serial)
    return run("openssl", "x509", "-in", pem, "-outform", "DER", env=OSSL).stdout


def token(serial):
    return "Rutoken ECP " + serial


def providers(reply):
    result = crypto_host.ok(reply)
    return {entry["name"] for entry in (json.loads(result) if isinstance(result, str)
                                        else result) if entry.get("token") in (True, "true")}


def token_stores(reply):
    result = crypto_host.ok(reply)
    return {entry["store"] for entry in (json.loads(result) if isinstance(result, str)
                                         else result)}


def tree(folder):
    return crypto_host.snapshot(folder)


inject("")
certificates = {"1001": put_in(1, "1001"), "1002": put_in(2, "1002")}
conversation = crypto_host.Conversation(BIN, WORK, ENV)
ident = iter(range(1000000))


def ask(method, data):
    return conversation.ask(message("r%d" % next(ident), method, data))


def listings():
    """The common names that "certificates" lists and the token providers that
    "providers" names."""
    return crypto_host.common_names(ask("certificates", {})), providers(ask("providers", ""))


def expect(serials):
    listed, named = listings()
    assert listed == STORES | {"token " + s for s in serials}, (serials, listed,
                                                                 conversation.log())
    assert named == {token(s) for s in serials}, (serials, named)


try:
    # The certificates of the CryptoAPI stores, "my" among them, beside those of the tokens.
    MY = crypto_host.common_names(ask("certificates", {"store": "my"}))
    STORES = crypto_host.common_names(ask("certificates", {})) - {"token 1001", "token 1002"}
    assert MY and MY <= STORES, (MY, STORES)
    expect(["1001", "1002"])

    # Pulled out after it was listed: both listings go on without it, and a request naming
    # it no longer finds its certificates (with one token left, a name holding the model
    # chooses that token).
    admin("delete-token", "--slot", "2")
    expect(["1001"])
    named = ask("certificates", {"store": token("1002")})
    assert named["code"] != "0" or "token 1002" not in crypto_host.common_names(named), named

    # Put in after the first listing: both listings show it at once.
    certificates["1003"] = put_in(3, "1003")
    expect(["1001", "1003"])

    # A token that fails while its certificates are read (put in since the last listing,
    # so that none are kept) leaves the certificate listing; the others stay, and a request
    # naming it answers its error. Once it answers again it is listed again.
    for rv, code in (("0xE0", "40224"), ("0x30", "40048")):
        inject("librtpkcs11ecp.so C_OpenSession %s slot=5\n" % rv)
        certificates["1005"] = put_in(5, "1005")
        listed, _ = listings()
        assert listed == STORES | {"token 1001", "token 1003"}, (rv, listed)
        named = ask("certificates", {"store": token("1005")})
        assert named["code"] == code, (rv, named)
        # The token listing leaves it out the same way, and answers its error when named.
        assert token_stores(ask("tokens", {})) == {token("1001"), token("1003")}, rv
        named = ask("tokens", {"store": token("1005")})
        assert named["code"] == code, (rv, named)
        inject("")
        expect(["1001", "1003", "1005"])
        admin("delete-token", "--slot", "5")
        expect(["1001", "1003"])
    assert "the certificates of Rutoken ECP 1005 are left out" in conversation.log()
    assert "the token Rutoken ECP 1005 is left out of the token listing" in conversation.log()

    # A token put in that fails when it is first read: left out of both listings, logged,
    # and a request naming it answers its error.
    for rv, code in (("0x30", "40048"), ("0x32", "40050")):
        inject("librtpkcs11ecp.so C_GetTokenInfo %s slot=4\n" % rv)
        certificates["1004"] = put_in(4, "1004")
        expect(["1001", "1003"])
        named = ask("certificates", {"store": token("1004")})
        assert named["code"] == code, (rv, named)
        inject("")
        expect(["1001", "1003", "1004"])
        admin("delete-token", "--slot", "4")
        expect(["1001", "1003"])
    assert "the token in slot 4 is left out of the listing" in conversation.log()

    # Pulled out in the middle of a signature (its session gone as the key is sought): the
    # token's error, nothing written on the tokens or in CryptoAPI, and the host goes on.
    before = (tree(ENV["ORVALEN_SOFTTOKEN_ROOT"]), tree(ENV["ORVALEN_WINCRYPT_ROOT"]))
    document = base64.b64encode("Документ\n".encode() * 20).decode()
    for function in ("C_OpenSession", "C_FindObjectsInit", "C_GetAttributeValue"):
        inject("librtpkcs11ecp.so %s 0xE0\n" % function)
        signed = ask("signature", {
            "files": [{"id": "a", "content": document, "contentEncoding": "base64"}],
            "certificate": crypto_host.inline(certificates["1001"]), "provider": token("1001"),
            "type": "detached"})
        inject("")
        assert signed["code"] not in ("0", ""), (function, signed)
        if function != "C_GetAttributeValue":
            assert signed["code"] == "40224", (function, signed)
        assert conversation.client.poll() is None, (function, conversation.log())
    assert (tree(ENV["ORVALEN_SOFTTOKEN_ROOT"]), tree(ENV["ORVALEN_WINCRYPT_ROOT"])) == before
    expect(["1001", "1003"])
finally:
    inject("")
    conversation.close()

xvfb = crypto_host.virtual_display(ENV)
if xvfb is None:
    print("tokens that come and go through the host: ok (no Xvfb/xdotool: signing after the PIN "
          "left out)")
    shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0)
try:
    # Pulled out once the PIN is given, as the token signs: the token's error, no signature,
    # no object written on the token.
    objects = os.path.join(ENV["ORVALEN_SOFTTOKEN_ROOT"], "slots", "1", "objects")
    before = tree(objects)
    inject("".join("librtpkcs11ecp.so %s 0xE0\n" % function
                   for function in ("C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal")))
    typist = crypto_host.pin_typist(ENV, [[USER_PIN, "key:Return"]])
    replies = crypto_host.exchange(BIN, WORK, ENV, [message("pulled", "signature", {
        "files": [{"id": "a", "content": document, "contentEncoding": "base64"}],
        "certificate": crypto_host.inline(certificates["1001"]), "provider": token("1001"),
        "type": "detached"})])
    typist.finish()
    inject("")
    assert replies["pulled"]["code"] == "40224", replies["pulled"]
    assert tree(objects) == before
finally:
    inject("")
    xvfb.terminate()
    xvfb.wait()
print("tokens that come and go through the host: ok")
shutil.rmtree(WORK, ignore_errors=True)
