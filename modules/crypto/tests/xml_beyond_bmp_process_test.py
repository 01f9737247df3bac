#!/usr/bin/python3
"""Characters beyond the BMP in a windows-1251 XML document, through the real host: signed
with a GOST CryptoAPI key as xmldsig "gost", "detached", "xades" and XAdES-T, inline and by
path, and normalized. Each signed document keeps its encoding, holds every such character as
one reference of its code point, reads back the same for lxml and xmllint, verifies for the
host, and its DigestValue is openssl's over xmllint's exclusive form.
Usage: xml_beyond_bmp_process_test.py BIN_DIR FIXTURE_SCRIPT TSA_SERVER"""
import base64
import json
import os
import re
import subprocess
import sys

from lxml import etree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crypto_host import Host, inline, message, ok  # noqa: E402

BIN, MAKE_FIXTURES, TSA_SERVER = sys.argv[1:4]
host = Host(BIN, MAKE_FIXTURES)
DS = "http://www.w3.org/2000/09/xmldsig#"
NS = {"ds": DS}
SMEV = "urn://smev-gov-ru/xmldsig/transform"

# The reported document, and one with the ends of the range in text and in attribute values,
# a character windows-1251 lacks and decimal references.
REPORTED = '<?xml version="1.0" encoding="windows-1251"?><r>&#x1F600;Б</r>'.encode("cp1251")
WIDER = ('<?xml version="1.0" encoding="windows-1251"?>'
         '<o:order xmlns:o="urn:order" xmlns:x="urn:x">'
         '<o:item n="&#x1F600;Б&#x10FFFF;">&#128512;Бумага&#x10000;&#xE9;</o:item>'
         '<x:body Id="b1"><x:line a="&#x1F601;">&#x1F600;</x:line></x:body><o:meta/>'
         '</o:order>').encode("cp1251")
WIDER_TEXT = {"item": "\U0001F600Бумага\U00010000é", "n": "\U0001F600Б\U0010FFFF",
              "line": "\U0001F600", "a": "\U0001F601"}
SMEV_PATHS = {"elementToSignXPath": "//*[local-name()='body']",
              "signToElementXPath": "//*[local-name()='meta']"}
DIGESTS = {"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-256": "-md_gost12_256"}
HALF_PAIR = re.compile(rb"&#(x[dD][89a-fA-F][0-9a-fA-F]{2}|5[5-7][0-9]{3});")


def sign(ident, document, xml, **extra):
    data = {"files": [document], "certificate": host.certificate("gost256"), "type": "xmldsig",
            "xml": xml}
    data.update(extra)
    return message(ident, "signature", data)


def verify(ident, signed):
    return message(ident, "verifySignature", {
        "type": "xmldsig", "signature": inline(signed), "certificate": host.certificate("gost256")})


def written(reply):
    [made] = json.loads(ok(reply))
    if made.get("content"):
        return base64.b64decode(made["content"])
    with open(made["path"], "rb") as signed:
        return signed.read()


def check_document(label, signed):
    """The signed document in its own encoding, every character beyond the BMP one reference,
    read the same by lxml and by xmllint."""
    assert signed.startswith(b'<?xml version="1.0" encoding="windows-1251"'), (label, signed)
    assert not HALF_PAIR.search(signed), (label, signed)
    assert b"&#x1F600;" in signed, (label, signed)
    path = host.path(label + ".xml")
    with open(path, "wb") as out:
        out.write(signed)
    host.run("xmllint", "--noout", path)
    return etree.parse(path).getroot()


def check_digest(label, signed, covered=None):
    """The first reference's DigestValue against openssl's digest of the document less its
    signatures as xmllint canonicalises it, or of the stated bytes."""
    tree = etree.fromstring(signed)
    reference = tree.find(".//ds:Signature/ds:SignedInfo/ds:Reference", NS)
    option = DIGESTS[reference.find("ds:DigestMethod", NS).get("Algorithm")]
    if covered is None:
        for signature in tree.findall(".//ds:Signature", NS):
            signature.getparent().remove(signature)
        path = host.path(label + "-covered.xml")
        with open(path, "wb") as out:
            out.write(etree.tostring(tree.getroottree(), encoding="windows-1251"))
        covered = host.run("xmllint", "--exc-c14n", path).stdout
    expected = base64.b64encode(host.run("openssl", "dgst", option, "-binary",
                                         data=covered).stdout).decode()
    assert "".join(reference.findtext("ds:DigestValue", namespaces=NS).split()) == expected, \
        (label, signed)


by_path = host.path("wider.xml")
with open(by_path, "wb") as out:
    out.write(WIDER)

tsa = subprocess.Popen([sys.executable, TSA_SERVER, host.fixtures, "0"], stdout=subprocess.PIPE,
                       env=host.env)
try:
    url = "http://127.0.0.1:%d/tsp" % int(tsa.stdout.readline())
    replies = host.exchange([
        sign("reported", inline(REPORTED), {"type": "gost"}),
        sign("gost", inline(WIDER), {"type": "gost"}),
        sign("path", {"path": by_path}, {"type": "gost"}),
        sign("detached", inline(WIDER), dict(SMEV_PATHS, type="detached")),
        sign("xades", inline(WIDER), {"type": "xades"}),
        sign("xades-t", inline(WIDER), {"type": "xades"},
             timestamp={"require": "1", "tsaUrl": url}),
        message("normalize", "normalize", {"algorithm": SMEV, "file": inline(WIDER)}),
    ])
finally:
    tsa.kill()
    tsa.wait()

signed = {ident: written(replies[ident])
          for ident in ("reported", "gost", "path", "detached", "xades", "xades-t")}
assert open(by_path, "rb").read() == WIDER, "the document itself is left alone"

root = check_document("reported", signed["reported"])
assert root.text == "\U0001F600Б", ascii(root.text)
assert b"<r>&#x1F600;\xc1<ds:Signature" in signed["reported"], signed["reported"]
check_digest("reported", signed["reported"])
for ident in ("gost", "path", "detached", "xades", "xades-t"):
    root = check_document(ident, signed[ident])
    item = root.find("{urn:order}item")
    line = root.find("{urn:x}body/{urn:x}line")
    read = {"item": item.text, "n": item.get("n"), "line": line.text, "a": line.get("a")}
    assert read == WIDER_TEXT, (ident, ascii(read))
    if ident != "detached":
        check_digest(ident, signed[ident])
assert b"<x:line a=\"&#x1F601;\">&#x1F600;</x:line>" in signed["gost"], signed["gost"]
print("characters beyond the BMP signed through the host: ok")

# The canonical form is UTF-8: the characters stand as themselves.
form = ok(replies["normalize"])
assert ('<ns1:item n="\U0001F600Б\U0010FFFF">\U0001F600Бумага\U00010000é</ns1:item>' in form
        and '<ns2:line a="\U0001F601">\U0001F600</ns2:line>' in form), ascii(form)
print("characters beyond the BMP normalized through the host: ok")

# Every signed document verifies for the host; one whose last such character (inside what
# every signature covers) was changed does not.
checks = [(verify(ident, document), "true") for ident, document in signed.items()]
checks += [(verify(ident + "-changed", b"&#x1F601;".join(document.rsplit(b"&#x1F600;", 1))),
            "false") for ident, document in signed.items()]
verdicts = host.exchange([request for request, _ in checks])
for request, expected in checks:
    assert ok(verdicts[request["id"]]) == expected, (request["id"], verdicts[request["id"]])
print("characters beyond the BMP verified through the host: ok")
