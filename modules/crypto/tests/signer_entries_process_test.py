#!/usr/bin/env python3
"""verifySignature through the real host for a CMS with two signer entries made by one
certificate: genuine, and with the second entry's signing time changed or its last signature
byte flipped; attached and detached, with the certificate named and without. `openssl cms
-verify` judges each message first. Usage: signer_entries_process_test.py BIN_DIR
FIXTURE_SCRIPT"""
import base64
import os
import shutil
import sys

import crypto_host
from crypto_host import message

BIN, MAKE_FIXTURES = sys.argv[1:3]
host = crypto_host.Host(BIN, MAKE_FIXTURES)

OID_SIGNING_TIME = bytes.fromhex("06092a864886f70d010905")


def element(der, at):
    """The DER element at an offset: (tag, start of its content, end of its content)."""
    tag = der[at]
    length = der[at + 1]
    start = at + 2
    if length == 0x80:
        raise AssertionError("indefinite length at %d: the message is not DER" % at)
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(der[start:start + count], "big")
        start += count
    return tag, start, start + length


def children(der, at):
    """The elements inside the constructed element at an offset, as (tag, offset, start, end)."""
    _, start, end = element(der, at)
    found = []
    while start < end:
        tag, content, stop = element(der, start)
        found.append((tag, start, content, stop))
        start = stop
    assert start == end, "an element runs past its parent"
    return found


def signer_entries(der):
    """The offsets of the SignerInfo elements of a SignedData ContentInfo."""
    content_info = children(der, 0)
    assert content_info[0][0] == 0x06 and content_info[1][0] == 0xA0, "not a ContentInfo"
    signed_data = children(der, content_info[1][1])
    assert len(signed_data) == 1 and signed_data[0][0] == 0x30
    fields = children(der, signed_data[0][1])
    signer_infos = fields[-1]
    assert signer_infos[0] == 0x31, "the last field of SignedData is not signerInfos"
    return [entry[1] for entry in children(der, signer_infos[1])]


def with_signing_time_changed(der, entry):
    """The message with the UTCTime of the entry's signing-time attribute a year earlier."""
    fields = children(der, entry)
    attributes = [f for f in fields if f[0] == 0xA0]
    assert len(attributes) == 1, "the entry has no signed attributes"
    for _, offset, content, stop in children(der, attributes[0][1]):
        if der[content:content + len(OID_SIGNING_TIME)] == OID_SIGNING_TIME:
            values = children(der, content + len(OID_SIGNING_TIME))
            assert len(values) == 1 and values[0][0] == 0x17, "signing time is not a UTCTime"
            _, _, time_start, time_end = values[0]
            year = int(der[time_start:time_start + 2]) - 1
            changed = bytearray(der)
            changed[time_start:time_start + 2] = b"%02d" % (year % 100)
            assert len(changed) == len(der)
            return bytes(changed)
    raise AssertionError("the entry has no signing time")


def with_signature_byte_flipped(der, entry):
    """The message with the last byte of the entry's signature value flipped."""
    fields = children(der, entry)
    # version, sid, digestAlgorithm, [0] signedAttrs, signatureAlgorithm, signature
    octets = [f for f in fields if f[0] == 0x04]
    assert len(octets) == 1, "the entry has no single signature value"
    changed = bytearray(der)
    changed[octets[0][3] - 1] ^= 0x01
    return bytes(changed)


document = host.path("document.txt")
with open(document, "wb") as out:
    out.write("Документ, подписанный дважды одним сертификатом\n".encode() * 50)
document_bytes = open(document, "rb").read()


def sign_twice(detached):
    """A CMS with two signer entries of gost256; the certificate is carried once (openssl
    refuses to add one certificate for each of its signers)."""
    out = host.path("twice-%s.p7s" % ("detached" if detached else "attached"))
    signer = ["-signer", host.fixture("gost256.pem"), "-inkey", host.fixture("gost256.key")]
    command = ["openssl", "cms", "-sign", "-binary", "-md", "md_gost12_256", "-in", document,
               "-nocerts", "-certfile", host.fixture("gost256.pem"), *signer, *signer,
               "-outform", "DER", "-out", out]
    if not detached:
        command.append("-nodetach")
    host.run(*command)
    return open(out, "rb").read()


def openssl_accepts(signature, detached):
    path = host.path("check.p7s")
    with open(path, "wb") as out:
        out.write(signature)
    command = ["openssl", "cms", "-verify", "-inform", "DER", "-in", path, "-binary",
               "-CAfile", host.fixture("ca.pem"), "-out", os.devnull]
    if detached:
        command += ["-content", document]
    result = host.run(*command, check=False)
    verdict = (result.stdout + result.stderr).decode(errors="replace")
    if result.returncode == 0:
        assert "Verification successful" in verdict, verdict
        return True
    assert "Verification failure" in verdict, verdict
    return False


requests, expected = [], {}
for detached in (False, True):
    kind = "detached" if detached else "attached"
    genuine = sign_twice(detached)
    entries = signer_entries(genuine)
    assert len(entries) == 2, entries
    cases = {
        "genuine": genuine,
        "signing-time": with_signing_time_changed(genuine, entries[1]),
        "signature-byte": with_signature_byte_flipped(genuine, entries[1]),
    }
    # The changes touched the second entry only.
    for name, signature in cases.items():
        assert signature[:entries[1]] == genuine[:entries[1]], name
    for name, signature in cases.items():
        valid = openssl_accepts(signature, detached)
        assert valid == (name == "genuine"), (kind, name, valid)
        for named in (True, False):
            ident = "%s-%s-%s" % (kind, name, "named" if named else "unnamed")
            data = {"type": kind, "signature": crypto_host.inline(signature)}
            if named:
                data["certificate"] = host.certificate("gost256")
            if detached:
                data["content"] = crypto_host.inline(document_bytes)
            requests.append(message(ident, "verifySignature", data))
            expected[ident] = "true" if valid else "false"

replies = host.exchange(requests)
for ident, answer in expected.items():
    assert crypto_host.ok(replies[ident]) == answer, (ident, replies[ident])
shutil.rmtree(host.work)
print("ok")
