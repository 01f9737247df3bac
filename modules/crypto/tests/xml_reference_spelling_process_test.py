#!/usr/bin/python3
"""The spellings of a reference to an Id, through the real host: the signature library reads
"#xpointer(id('A' ))" and "#xpointer(id('A'))x" as the Id "A", just as "#A" and
"#xpointer(id('A'))", and refuses "#xpointer(id("A"))". Over a document where "A" is unique
the spellings it reads sign (the DigestValue is openssl's over the element) and verify; over
one where two elements carry "A" every signature request is refused, and a signature made
over the unique "A" and then wrapped behind a hidden copy of its element is refused (or,
where the library cannot read the reference, false) whatever the reference's spelling.
Usage: xml_reference_spelling_process_test.py BIN_DIR FIXTURE_SCRIPT"""
import base64
import json
import os
import sys

from lxml import etree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crypto_host import Host, failed, inline, message, ok  # noqa: E402

BIN, MAKE_FIXTURES = sys.argv[1:3]
host = Host(BIN, MAKE_FIXTURES)
NS = {"ds": "http://www.w3.org/2000/09/xmldsig#"}
XML = {"type": "", "addKeyInfo": "1", "canonicalization": "http://www.w3.org/2001/10/xml-exc-c14n#",
       "transforms": ["http://www.w3.org/2000/09/xmldsig#enveloped-signature",
                      "http://www.w3.org/2001/10/xml-exc-c14n#"]}
SIGNED = b'<a Id="A">pay 100</a>'
UNIQUE = b"<root>" + SIGNED + b"</root>"
DUPLICATE = b"<root>" + SIGNED + b'<a Id="A">pay 999</a></root>'
# Each spelling (the reference's URI less its "#") and whether the library reads it.
SPELLINGS = {"A": True, "xpointer(id('A'))": True, "xpointer(id('A' ))": True,
             'xpointer(id("A"))': False, "xpointer(id('A'))x": True}
REFUSED = 30036


def sign(ident, document, spelling):
    return message(ident, "signature", {
        "files": [inline(document)], "certificate": host.certificate("gost256"),
        "type": "xmldsig", "xml": dict(XML, referenceURI=spelling)})


def verify(ident, signed):
    return message(ident, "verifySignature", {
        "type": "xmldsig", "signature": inline(signed), "certificate": host.certificate("gost256")})


def written(reply):
    [made] = json.loads(ok(reply))
    return base64.b64decode(made["content"])


def wrapped(signed):
    """The signed element hidden in a wrapper, a forged one carrying its Id after it."""
    assert signed.count(b"<root>" + SIGNED) == 1, signed
    return signed.replace(b"<root>" + SIGNED,
                          b"<root><hidden>" + SIGNED + b'</hidden><a Id="A">pay 999</a>')


names = list(SPELLINGS)
replies = host.exchange([sign("unique-%d" % i, UNIQUE, spelling) for i, spelling in enumerate(names)]
                        + [sign("duplicate-%d" % i, DUPLICATE, spelling)
                           for i, spelling in enumerate(names)])

# Where "A" is unique: the spellings the library reads sign the element itself.
expected_digest = base64.b64encode(host.run("openssl", "dgst", "-md_gost12_256", "-binary",
                                            data=SIGNED).stdout).decode()
signed = {}
for i, spelling in enumerate(names):
    reply = replies["unique-%d" % i]
    if not SPELLINGS[spelling]:
        failed(reply, REFUSED)
        continue
    document = written(reply)
    reference = etree.fromstring(document).find(".//ds:Signature/ds:SignedInfo/ds:Reference", NS)
    assert reference.get("URI") == "#" + spelling, (spelling, document)
    assert "".join(reference.findtext("ds:DigestValue", namespaces=NS).split()) \
        == expected_digest, (spelling, document)
    signed[spelling] = document
# Where two elements carry it: every spelling is refused.
for i, spelling in enumerate(names):
    failed(replies["duplicate-%d" % i], REFUSED)
print("reference spellings signed through the host: ok")

# The library's refused spelling, written into a signature made with "#A".
unread = [spelling for spelling, read in SPELLINGS.items() if not read]
for spelling in unread:
    signed[spelling] = signed["A"].replace(b'URI="#A"', b'URI="#' + spelling.replace(
        '"', "&quot;").encode() + b'"')
checks = [(verify("good-%d" % i, signed[spelling]), "true" if SPELLINGS[spelling] else "false")
          for i, spelling in enumerate(names)]
checks += [(verify("wrapped-%d" % i, wrapped(signed[spelling])),
            REFUSED if SPELLINGS[spelling] else "false") for i, spelling in enumerate(names)]
verdicts = host.exchange([request for request, _ in checks])
for request, expected in checks:
    reply = verdicts[request["id"]]
    if isinstance(expected, int):
        failed(reply, expected)
    else:
        assert ok(reply) == expected, (request["id"], reply)
print("reference spellings verified through the host: ok")
