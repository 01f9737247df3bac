#!/usr/bin/env python3
"""Stand-in folders that others could fill, through the real host: a CryptoAPI root of mode
0777 filled by another user (uid 65534, when the test runs as root) and a root that is a
symbolic link list none of that user's certificates in "my" or "root"; the same for the soft
token's root and its tokens. The requests answer in the system's error form, the host's log
says why, and nothing in the refused folder is read into a reply or written. A private root
lists its own. Usage: private_root_process_test.py BIN_DIR MAKE_FIXTURES"""
import json
import os
import shutil
import subprocess
import sys

import crypto_host
from crypto_host import message, snapshot

BIN, MAKE_FIXTURES = sys.argv[1], sys.argv[2]
OTHER = 65534
SUPERUSER = os.geteuid() == 0
host = crypto_host.Host(BIN, MAKE_FIXTURES)
WORK = host.work


def give(folder, user):
    """Gives folder and everything in it to user, as if that user had made them."""
    os.lchown(folder, user, user)
    for base, folders, files in os.walk(folder):
        for name in folders + files:
            os.lchown(os.path.join(base, name), user, user)


def listings(env, *stores):
    """The certificates replies of the stores, and the host's log."""
    replies, log = crypto_host.exchange(
        BIN, WORK, env, [message(store, "certificates", {"store": store}) for store in stores],
        with_log=True)
    return replies, log


# The planted certificate, put in "my" and "root" of a root made by the stand-in itself.
planted_key, planted_pem = host.path("planted.key"), host.path("planted.pem")
host.run("openssl", "genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out",
         planted_key)
host.run("openssl", "req", "-x509", "-new", "-key", planted_key, "-subj",
         "/CN=Planted by another user", "-md_gost12_256", "-days", "30", "-out", planted_pem)
planted_der = host.run("openssl", "x509", "-in", planted_pem, "-outform", "DER").stdout
PLANTED = crypto_host.inline(planted_der)["content"]
OWN = host.certificate("gost256")["content"]
CA = host.certificate("ca")["content"]

planted_root = host.path("planted-wincrypt")
planted_env = dict(host.env, ORVALEN_WINCRYPT_ROOT=planted_root)
for store in ("my", "root"):
    subprocess.run([os.path.join(BIN, "wincrypt-admin"), "add-certificate", "--store", store,
                    "--certificate", planted_pem], env=planted_env, check=True,
                   capture_output=True)

# A private root lists its own, and the planted root, while private, lists the planted one.
replies, _ = listings(host.env, "my", "root")
assert OWN in crypto_host.ok(replies["my"]), replies["my"]
assert CA in crypto_host.ok(replies["root"]), replies["root"]
replies, _ = listings(planted_env, "my", "root")
assert PLANTED in crypto_host.ok(replies["my"]) and PLANTED in crypto_host.ok(replies["root"])

# Another user's world-writable root, then a link to another user's root.
if SUPERUSER:
    give(planted_root, OTHER)
os.chmod(planted_root, 0o777)
link = host.path("linked-wincrypt")
os.symlink(planted_root, link)
for root, target, why in ((planted_root, planted_root,
                           "belongs to another user" if SUPERUSER
                           else "may be written by other users"),
                          (link, planted_root, "is a symbolic link")):
    if root == link:
        os.chmod(planted_root, 0o700)
    env = dict(host.env, ORVALEN_WINCRYPT_ROOT=root)
    before = snapshot(target)
    replies, log = listings(env, "my", "root")
    for store in ("my", "root"):
        reply = replies[store]
        assert reply["code"] == "5", (root, reply)
        assert PLANTED not in json.dumps(reply), (root, reply)
    assert "the CryptoAPI folder %s is not used: it %s" % (root, why) in log, log
    assert log.count("the CryptoAPI folder") == 1, log
    assert snapshot(target) == before, root

# The soft token: a Rutoken token with the planted certificate, listed while its root is
# private, never once the root is world-writable and another user's, or a link.
token_root = host.path("planted-softtoken")
rutoken = host.path("librtpkcs11ecp.so")
shutil.copyfile(os.path.join(BIN, "libplugin_softtoken.so"), rutoken)
registry = host.path("registry")
os.makedirs(registry, 0o700)
crypto_host.register_esmart_driver(registry)
token_env = dict(host.env, ORVALEN_SOFTTOKEN_ROOT=token_root, ORVALEN_RUTOKEN_LIBRARY=rutoken,
                 ORVALEN_REGISTRY_ROOT=registry)
for arguments, pins in ((["init-token", "--slot", "0", "--model", "Rutoken ECP", "--label",
                          "planted", "--serial", "0A0B0C99"], "87654321\n12345678\n"),
                        (["import-cert", "--slot", "0", "--cert", planted_pem], "")):
    subprocess.run([os.path.join(BIN, "softtoken-admin"), *arguments], env=token_env,
                   input=pins.encode(), check=True, capture_output=True)
STORE = "Rutoken ECP 0A0B0C99"


def token_replies(env, with_log=False):
    return crypto_host.exchange(BIN, WORK, env, [message("tokens", "tokens", {}),
                                                 message("store", "certificates",
                                                         {"store": STORE})], with_log=with_log)


replies = token_replies(token_env)
assert "0A0B0C99" in crypto_host.ok(replies["tokens"]), replies["tokens"]
assert PLANTED in crypto_host.ok(replies["store"]), replies["store"]

if SUPERUSER:
    give(token_root, OTHER)
os.chmod(token_root, 0o777)
token_link = host.path("linked-softtoken")
os.symlink(token_root, token_link)
for root in (token_root, token_link):
    if root == token_link:
        os.chmod(token_root, 0o700)
    before = snapshot(token_root)
    replies, log = token_replies(dict(token_env, ORVALEN_SOFTTOKEN_ROOT=root), with_log=True)
    # The library refuses (CKR_GENERAL_ERROR from C_Initialize, which the host logs): no token
    # of the refused folder is listed, nor anything of its store, as for an absent token.
    assert "0A0B0C99" not in json.dumps(replies["tokens"]), (root, replies["tokens"])
    assert PLANTED not in json.dumps(replies["store"]), (root, replies["store"])
    assert "library not usable now, code: 5" in log, log
    assert snapshot(token_root) == before, root

# Put right, the same folders list their own again.
if SUPERUSER:
    give(planted_root, os.geteuid())
    give(token_root, os.geteuid())
replies, _ = listings(planted_env, "my")
assert PLANTED in crypto_host.ok(replies["my"]), replies["my"]
assert "0A0B0C99" in crypto_host.ok(token_replies(token_env)["tokens"])
print("private stand-in folders through the host: ok")
shutil.rmtree(WORK, ignore_errors=True)
