#!/usr/bin/env python3
"""Token vendor libraries that are not installed, through the real host: a token module
without its library offers no tokens, so CryptoAPI signatures (checked with `openssl cms
-verify`) and listings work with the cache switch on and off; only a request that names a
token of that vendor gets the library's error. Then one vendor library present (a soft-token
copy): the listings show exactly that vendor's tokens; and a Rutoken library that loads but
fails lists nothing, while requests naming its token answer its error.
Usage: vendor_library_process_test.py BIN_DIR FIXTURE_SCRIPT NO_FUNCTION_LIST_LIBRARY"""
import base64
import json
import os
import shutil
import subprocess
import sys

import crypto_host
from crypto_host import message

BIN, MAKE_FIXTURES = sys.argv[1:3]
NO_FUNCTION_LIST = os.path.abspath(sys.argv[3])
HOST = crypto_host.Host(BIN, MAKE_FIXTURES)
# The signer's container holds its certificate too, so that a request naming the CSP finds it
# in the CSP's own store.
HOST.admin("set-certificate", "--provider", crypto_host.CP256, "--container", "gost256box",
           "--certificate", HOST.fixture("gost256.pem"))
ENV = HOST.env
# Nobody answers: the host runs headless and asks nothing.
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    ENV.pop(name, None)
MISSING = HOST.path("not-installed")
LIBRARIES = {"rutoken": "ORVALEN_RUTOKEN_LIBRARY", "jacarta": "ORVALEN_JACARTA_LIBRARY",
             "esmart": "ORVALEN_ESMART_LIBRARY"}
for variable in LIBRARIES.values():
    ENV[variable] = os.path.join(MISSING, variable.lower() + ".so")
# The ESMART driver is registered, so that its module takes part in every walk too.
ENV["ORVALEN_REGISTRY_ROOT"] = HOST.path("registry")
os.makedirs(ENV["ORVALEN_REGISTRY_ROOT"])
crypto_host.register_esmart_driver(ENV["ORVALEN_REGISTRY_ROOT"])
ENV["ORVALEN_SOFTTOKEN_ROOT"] = HOST.path("softtoken")
SO_PIN, USER_PIN = "87654321", "12345678"
for slot, model, serial in (("0", "Rutoken ECP", "0A0B0C01"), ("1", "JaCarta GOST 2.0", "4455"),
                            ("2", "ESMARTToken GOST", "7788")):
    HOST.run(os.path.join(BIN, "softtoken-admin"), "init-token", "--slot", slot, "--model", model,
             "--label", "t" + slot, "--serial", serial, data=(SO_PIN + "\n" + USER_PIN + "\n").encode())
RUTOKEN, JACARTA, ESMART = "Rutoken ECP 0A0B0C01", "JaCarta GOST 2.0 4455", "ESMARTToken GOST 7788"

DOCUMENT = "Документ для подписи\n".encode() * 40


def system(ident, method, data):
    request = message(ident, method, data)
    request["module"]["type"] = "system"
    return request


def signature(ident, kind, provider=None):
    data = {"files": [{"id": "a", "content": base64.b64encode(DOCUMENT).decode(),
                       "contentEncoding": "base64"}],
            "certificate": HOST.certificate("gost256"), "type": kind}
    if provider is not None:
        data["provider"] = provider
    return message(ident, "signature", data)


def listed(reply, key):
    return sorted(entry[key] for entry in json.loads(crypto_host.ok(reply)))


def cms_verify(reply, detached):
    signed = base64.b64decode(json.loads(crypto_host.ok(reply))[0]["content"])
    path, content = HOST.path("check.p7s"), HOST.path("check.txt")
    with open(path, "wb") as out:
        out.write(signed)
    with open(content, "wb") as out:
        out.write(DOCUMENT)
    command = ["openssl", "cms", "-verify", "-inform", "DER", "-in", path, "-binary",
               "-CAfile", HOST.fixture("ca.pem"), "-out", HOST.path("check.out")]
    if detached:
        command += ["-content", content]
    result = HOST.run(*command, check=False)
    assert result.returncode == 0, (reply["id"], result.stderr.decode(errors="replace"))
    with open(HOST.path("check.out"), "rb") as produced:
        assert produced.read() == DOCUMENT, reply["id"]


def library_error(reply, code, text):
    crypto_host.failed(reply, code)
    assert text in reply["errorMessage"], (text, reply)


def conversation(cache):
    """One host: the cache switch, then signatures, listings and requests naming tokens."""
    return HOST.exchange([
        system("cache", "cache", cache),
        signature("detached", "detached"),
        signature("attached", "attached"),
        signature("csp-detached", "detached", crypto_host.CP256),
        signature("csp-attached", "attached", crypto_host.CP256),
        message("tokens", "tokens", {}),
        message("providers", "providers", ""),
        message("certificates", "certificates", {}),
        signature("named-jacarta", "detached", JACARTA),
        message("store-rutoken", "tokens", {"store": RUTOKEN}),
        message("certificates-esmart", "certificates", {"store": ESMART}),
        message("hash-jacarta", "hash", {"file": {"content": base64.b64encode(DOCUMENT).decode(),
                                                  "contentEncoding": "base64"},
                                         "provider": "JaCarta",
                                         "algorithm": "1.2.643.7.1.1.2.2"}),
    ])


# No vendor library at all: CryptoAPI signs and lists with the cache off and on; requests that
# name a token answer its vendor's error.
for cache in ("false", "true"):
    replies = conversation(cache)
    crypto_host.ok(replies["cache"])
    for kind in ("detached", "attached"):
        cms_verify(replies[kind], detached=kind == "detached")
        cms_verify(replies["csp-" + kind], detached=kind == "detached")
    assert listed(replies["tokens"], "store") == [], (cache, replies["tokens"])
    assert crypto_host.CP256 in listed(replies["providers"], "name"), (cache, replies["providers"])
    crypto_host.ok(replies["certificates"])
    library_error(replies["named-jacarta"], 30042, "Jacarta libraries not found")
    library_error(replies["store-rutoken"], 30042, "RuToken libraries not found")
    library_error(replies["certificates-esmart"], 30042, "ESmart libraries not found")
    library_error(replies["hash-jacarta"], 30042, "Jacarta libraries not found")

# One vendor library present (the JaCarta one, a soft-token copy) and an ESMART library that
# loads but offers no functions: the listings show exactly the JaCarta tokens, CryptoAPI still
# signs, and a request naming the ESMART token answers 30043.
copy = HOST.path("libjcPKCS11-2.so")
shutil.copyfile(os.path.join(BIN, "libplugin_softtoken.so"), copy)
ENV["ORVALEN_JACARTA_LIBRARY"] = copy
ENV["ORVALEN_ESMART_LIBRARY"] = NO_FUNCTION_LIST
for cache in ("false", "true"):
    replies = HOST.exchange([
        system("cache", "cache", cache),
        message("tokens", "tokens", {}),
        message("token-providers", "providers", {"fields": {"token": "true"}}),
        signature("detached", "detached", crypto_host.CP256),
        message("store-rutoken", "tokens", {"store": RUTOKEN}),
        message("store-esmart", "tokens", {"store": ESMART}),
        message("store-jacarta", "tokens", {"store": JACARTA}),
    ])
    assert listed(replies["tokens"], "store") == [JACARTA], (cache, replies["tokens"])
    assert listed(replies["token-providers"], "name") == [JACARTA], (cache, replies)
    cms_verify(replies["detached"], detached=True)
    library_error(replies["store-rutoken"], 30042, "RuToken libraries not found")
    library_error(replies["store-esmart"], 30043, "esmart")
    assert listed(replies["store-jacarta"], "store") == [JACARTA], replies["store-jacarta"]

# A Rutoken library that loads but fails (the soft token as the Rutoken library, answering
# CKR_DEVICE_ERROR to C_Initialize, then to C_GetSlotList) beside the JaCarta one: CryptoAPI
# still signs, the listings show no Rutoken, and requests naming the Rutoken answer that
# library's error.
failing = HOST.path("librtpkcs11ecp.so")
shutil.copyfile(os.path.join(BIN, "libplugin_softtoken.so"), failing)
ENV["ORVALEN_RUTOKEN_LIBRARY"] = failing
INJECT = HOST.path("inject.txt")
ENV["ORVALEN_SOFTTOKEN_INJECT"] = INJECT
for function in ("C_Initialize", "C_GetSlotList"):
    with open(INJECT, "w") as out:
        out.write("librtpkcs11ecp.so %s 0x30\n" % function)
    for cache in ("false", "true"):
        where = (function, cache)
        replies, log = crypto_host.exchange(BIN, HOST.work, ENV, [
            system("cache", "cache", cache),
            signature("csp-detached", "detached", crypto_host.CP256),
            signature("detached", "detached"),
            message("tokens", "tokens", {}),
            message("token-providers", "providers", {"fields": {"token": "true"}}),
            message("store-rutoken", "tokens", {"store": RUTOKEN}),
            signature("named-rutoken", "detached", RUTOKEN),
            message("certificates-rutoken", "certificates", {"store": RUTOKEN}),
            message("store-jacarta", "tokens", {"store": JACARTA}),
        ], with_log=True)
        crypto_host.ok(replies["cache"])
        cms_verify(replies["csp-detached"], detached=True)
        cms_verify(replies["detached"], detached=True)
        assert listed(replies["tokens"], "store") == [JACARTA], (where, replies["tokens"])
        assert listed(replies["token-providers"], "name") == [JACARTA], (where, replies)
        for ident in ("store-rutoken", "named-rutoken", "certificates-rutoken"):
            library_error(replies[ident], 40048, "40048")
            assert "ckr_device_error" in replies[ident]["error"], (where, replies[ident])
        assert listed(replies["store-jacarta"], "store") == [JACARTA], (where, replies)
        # Each walk over the modules logs why the Rutoken lists nothing.
        assert "cryptoki: no tokens listed, the library failed: 40048" in log, (where, log)
        assert USER_PIN not in log and SO_PIN not in log, where

print("vendor libraries through the host: ok")
shutil.rmtree(HOST.work, ignore_errors=True)
