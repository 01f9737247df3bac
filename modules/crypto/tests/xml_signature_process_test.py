#!/usr/bin/python3
"""XML signatures and normalize through the real host: xmldsig requests of every sub-type
signed with the GOST 2012-256 and 2012-512 containers of the CryptoAPI stand-in, each one
verified by the host, its DigestValue recomputed with `xmllint --exc-c14n` and `openssl
dgst`, its time stamp checked with `openssl ts -verify`, and the refusals of bad input.
Usage: xml_signature_process_test.py BIN_DIR FIXTURE_SCRIPT TSA_SERVER"""
import base64
import http.server
import json
import os
import subprocess
import sys
import threading

from lxml import etree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crypto_host import CP256, Host, failed, inline, message, ok  # noqa: E402

BIN, MAKE_FIXTURES, TSA_SERVER = sys.argv[1:4]
host = Host(BIN, MAKE_FIXTURES)
DS = "http://www.w3.org/2000/09/xmldsig#"
NS = {"ds": DS}
SMEV = "urn://smev-gov-ru/xmldsig/transform"
ENVELOPED = DS + "enveloped-signature"
EXCLUSIVE = "http://www.w3.org/2001/10/xml-exc-c14n#"
DIGESTS = {"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-256": "-md_gost12_256",
           "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-512": "-md_gost12_512"}

# A certificate whose key usage is non-repudiation alone (0x40), in a container of its own.
host.run("openssl", "genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A",
         "-out", host.fixture("norepudiation.key"))
host.run("openssl", "req", "-new", "-x509", "-key", host.fixture("norepudiation.key"), "-subj",
         "/CN=Only non-repudiation", "-days", "30", "-config", host.fixture("req.cnf"),
         "-addext", "keyUsage=critical,nonRepudiation", "-out", host.fixture("norepudiation.pem"))
host.add_signer(CP256, "norepudiation")

ORDER = ('<?xml version="1.0" encoding="UTF-8"?>\n'
         '<o:order xmlns:o="urn:order" xmlns:x="urn:x"><o:item n="1">Бумага</o:item>'
         '<x:body Id="b1"><x:line>A &amp; B</x:line></x:body><o:meta/></o:order>').encode()
# What the SMEV transform makes of the x:body element after exclusive canonicalisation.
BODY_SMEV = ('<ns1:body xmlns:ns1="urn:x" Id="b1"><ns1:line>A &amp; B</ns1:line>'
             '</ns1:body>').encode()
SMEV_PATHS = {"elementToSignXPath": "//*[local-name()='body']",
              "signToElementXPath": "//*[local-name()='meta']"}


def sign(ident, document, xml, signer="gost256", method="signature", **extra):
    data = {"files": [document], "certificate": host.certificate(signer), "type": "xmldsig",
            "xml": xml}
    data.update(extra)
    return message(ident, method, data)


def verify(ident, signed, signer="gost256"):
    data = {"type": "xmldsig", "signature": inline(signed)}
    if signer:
        data["certificate"] = host.certificate(signer)
    return message(ident, "verifySignature", data)


def digest(option, data):
    return host.run("openssl", "dgst", option, "-binary", data=data).stdout


def exclusive(path):
    return host.run("xmllint", "--exc-c14n", path).stdout


def check_digest(signed, covered=None):
    """The first reference's DigestValue against openssl's digest of what it covers: the
    document less its signature as xmllint canonicalises it, or the stated bytes."""
    tree = etree.fromstring(signed)
    reference = tree.find(".//ds:Signature/ds:SignedInfo/ds:Reference", NS)
    option = DIGESTS[reference.find("ds:DigestMethod", NS).get("Algorithm")]
    if covered is None:
        for signature in tree.findall(".//ds:Signature", NS):
            signature.getparent().remove(signature)
        path = host.path("covered.xml")
        with open(path, "wb") as out:
            out.write(etree.tostring(tree))
        covered = exclusive(path)
    expected = base64.b64encode(digest(option, covered)).decode()
    # The library wraps long base64 values.
    written = "".join(reference.findtext("ds:DigestValue", namespaces=NS).split())
    assert written == expected, signed


def tampered(signed):
    """The signed copy with one covered text changed."""
    for old, new in ((b"A &amp; B", b"A &amp; C"), ("Бумага".encode("cp1251"), "Картон".encode("cp1251"))):
        if old in signed:
            return signed.replace(old, new)
    raise AssertionError("nothing to tamper with")


# Each sub-type with both GOST containers, inline and by path.
subtypes = {"gost": {"type": "gost"}, "detached": dict(SMEV_PATHS, type="detached"),
            "xades": {"type": "xades"}}
requests = []
for signer in ("gost256", "gost512"):
    for name, xml in subtypes.items():
        requests.append(sign("%s-%s-inline" % (signer, name), inline(ORDER), xml, signer))
        path = host.path("%s-%s.xml" % (signer, name))
        with open(path, "wb") as out:
            out.write(ORDER)
        requests.append(sign("%s-%s-path" % (signer, name), {"path": path}, xml, signer))
requests.append(sign("v2", inline(ORDER), {"type": "gost"}, method="signatureV2"))
CP1251 = ('<?xml version="1.0" encoding="windows-1251"?>'
          '<o:order xmlns:o="urn:order">Бумага</o:order>').encode("cp1251")
requests.append(sign("cp1251", inline(CP1251), {"type": "gost"}))
# The sub-type left empty: the per-document block's transforms, given by their aliases.
requests.append(message("alias", "signature", {
    "files": [dict(inline(ORDER), id="p1")], "certificate": host.certificate("gost256"),
    "type": "", "filesSignParams": [{"id": "p1", "type": "xmldsig", "xml": {
        "type": "", "addKeyInfo": "1", "canonicalization": EXCLUSIVE,
        "transforms": ["URIENVELOPE", "uri-exc-c14n-noc"]}}]}))
replies = host.exchange(requests)

signed_documents = {}
for signer in ("gost256", "gost512"):
    for name in subtypes:
        [made] = json.loads(ok(replies["%s-%s-inline" % (signer, name)]))
        signed = base64.b64decode(made["content"])
        [by_path] = json.loads(ok(replies["%s-%s-path" % (signer, name)]))
        path = host.path("%s-%s.xml" % (signer, name))
        assert by_path["path"] == path[:-4] + ".sgn.xml", by_path
        assert not by_path.get("content"), by_path
        assert open(path, "rb").read() == ORDER, "the document itself is left alone"
        check_digest(signed, BODY_SMEV if name == "detached" else None)
        check_digest(open(by_path["path"], "rb").read(), BODY_SMEV if name == "detached" else None)
        signed_documents["%s-%s" % (signer, name)] = signed
        signed_documents["%s-%s-file" % (signer, name)] = open(by_path["path"], "rb").read()
        if name == "xades":
            tree = etree.fromstring(signed)
            assert tree.find(".//{http://uri.etsi.org/01903/v1.3.2#}SignedProperties") is not None
        if name == "detached":
            assert b'URI="#b1"' in signed and b"<o:meta><ds:Signature" in signed, signed
v2 = json.loads(ok(replies["v2"]))
signed_documents["v2"] = base64.b64decode(v2["signatures"][0]["content"])
[cp1251] = json.loads(ok(replies["cp1251"]))
cp1251_signed = base64.b64decode(cp1251["content"])
assert cp1251_signed.startswith(b'<?xml version="1.0" encoding="windows-1251"'), cp1251_signed
assert "Бумага".encode("cp1251") in cp1251_signed, cp1251_signed
signed_documents["cp1251"] = cp1251_signed
[alias] = json.loads(ok(replies["alias"]))
alias_signed = base64.b64decode(alias["content"])
algorithms = [t.get("Algorithm") for t in etree.fromstring(alias_signed).iterfind(
    ".//ds:Transform", NS)]
assert algorithms == [ENVELOPED, EXCLUSIVE], algorithms
check_digest(alias_signed)
signed_documents["alias"] = alias_signed
print("xml signatures through the host: ok")

# Every signature verifies for the host; a tampered copy does not; without a certificate
# named the signature's own one is used, with another one named the verdict is false.
checks = []
for ident, signed in signed_documents.items():
    signer = "gost512" if ident.startswith("gost512") else "gost256"
    checks.append((verify(ident, signed, signer), "true"))
    checks.append((verify(ident + "-unnamed", signed, None), "true"))
    checks.append((verify(ident + "-tampered", tampered(signed), signer), "false"))
checks.append((verify("other-signer", signed_documents["gost256-gost"], "gost512"), "false"))
replies = host.exchange([m for m, _ in checks])
for request, expected in checks:
    assert ok(replies[request["id"]]) == expected, (request["id"], replies[request["id"]])
print("xml verifySignature through the host: ok")


# Refusals of signing, verifying and normalize, each answered in the system's form.
class Counting(http.server.BaseHTTPRequestHandler):
    """Counts what reaches it; /reject answers a rejected time stamp, /empty a granted
    status without a token."""
    hits = 0

    def answer(self):
        Counting.hits += 1
        body = {"/reject": bytes.fromhex("30053003020102"),
                "/empty": bytes.fromhex("30053003020100")}.get(self.path, b"")
        self.send_response(200 if body else 404)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Counting)
threading.Thread(target=server.serve_forever, daemon=True).start()
outside = "http://127.0.0.1:%d/outside.xml" % server.server_port
leaving = signed_documents["gost256-gost"].replace(b'URI=""', ('URI="%s"' % outside).encode())
assert leaving != signed_documents["gost256-gost"]

secret = host.path("secret.txt")
with open(secret, "w") as out:
    out.write("TOPSECRETLINE")
external = ('<!DOCTYPE r [<!ENTITY e SYSTEM "file://%s">]><r xmlns="urn:r">&e;</r>' % secret)
small = '<root xmlns="urn:a" xmlns:u="urn:unused"><child/></root>'
small_form = '<ns1:root xmlns:ns1="urn:a"><ns1:child></ns1:child></ns1:root>'
long_document = '<r xmlns="urn:r">' + "".join("<i>значение %d</i>" % i for i in range(200)) + "</r>"
long_form = ('<ns1:r xmlns:ns1="urn:r">'
             + "".join("<ns1:i>значение %d</ns1:i>" % i for i in range(200)) + "</ns1:r>")


def normalize(ident, algorithm, document=None):
    data = {"algorithm": algorithm, "file": {} if document is None else document}
    return message(ident, "normalize", data)


def text(value):
    return {"content": value}


good = {
    "capitals": (normalize("capitals", "URISMEVTRANSFORM", text(small)), small_form),
    "hyphens": (normalize("hyphens", "uri-smev-transform", text(small)), small_form),
    "uri": (normalize("uri", SMEV, text(small)), small_form),
    "base64": (normalize("base64", "urismevtransform", inline(small.encode())), small_form),
    "long": (normalize("long", SMEV, text(long_document)), long_form),
    "element": (normalize("element", SMEV, inline(ORDER)),
                '<ns1:order xmlns:ns1="urn:order"><ns1:item n="1">Бумага</ns1:item>'
                '<ns2:body xmlns:ns2="urn:x" Id="b1"><ns2:line>A &amp; B</ns2:line></ns2:body>'
                '<ns1:meta></ns1:meta></ns1:order>'),
}
assert len(long_form.encode()) > 1024
bad = {
    "unknown-subtype": (sign("unknown-subtype", inline(ORDER), {"type": "XAdES"}), 30009, None),
    "rsa": (sign("rsa", inline(ORDER), {"type": "gost"}, "rsa"), 30021, None),
    "key-usage": (sign("key-usage", inline(ORDER), {"type": "gost"}, "norepudiation"), 30029,
                  None),
    "nothing-to-sign": (sign("nothing-to-sign", inline(ORDER), dict(
        SMEV_PATHS, type="detached", elementToSignXPath="//*[local-name()='none']")), 30028,
        "none"),
    "nowhere": (sign("nowhere", inline(ORDER), dict(
        SMEV_PATHS, type="detached", signToElementXPath="//*[local-name()='none']")), 30027,
        None),
    "inside": (sign("inside", inline(ORDER), dict(
        SMEV_PATHS, type="detached", signToElementXPath="//*[local-name()='line']")), 31012,
        None),
    "undeclared-prefix": (sign("undeclared-prefix", inline(ORDER), dict(
        SMEV_PATHS, type="detached", elementToSignXPath="//zz:body")), 30036, "zz"),
    "not-xml": (sign("not-xml", inline(b"<a><b></a>"), {"type": "gost"}), 30036, "at line 1"),
    "rejected": (sign("rejected", inline(ORDER), {"type": "xades"},
                      timestamp={"require": "1", "tsaUrl": "http://127.0.0.1:%d/reject"
                                 % server.server_port}), 20016, None),
    # A granted status without its token fails the reply check: never an empty time stamp.
    "empty-token": (sign("empty-token", inline(ORDER), {"type": "xades"},
                         timestamp={"require": "1", "tsaUrl": "http://127.0.0.1:%d/empty"
                                    % server.server_port}), 20018, None),
    "relative-tsa": (sign("relative-tsa", inline(ORDER), {"type": "xades"},
                          timestamp={"require": "1", "tsaUrl": "/tsp"}), 20014, None),
    "verify-malformed": (verify("verify-malformed", b"<a><b></a>"), 31006, None),
    "normalize-no-file": (normalize("normalize-no-file", "urismevtransform"), 20009, None),
    "normalize-empty": (normalize("normalize-empty", "", text(small)), 30015, None),
    "normalize-smev3": (normalize("normalize-smev3", "smev3", text(small)), 30008, None),
    "normalize-malformed": (normalize("normalize-malformed", SMEV, text("<r xmlns='urn:r'><a></r>")),
                            31006, None),
    "normalize-entity": (normalize("normalize-entity", SMEV, text(external)), 31006, None),
    "normalize-bare": (normalize("normalize-bare", SMEV,
                                 text('<r xmlns="urn:r"><ok/><bare xmlns=""/></r>')), 30037,
                       "bare"),
}
after = sign("after", inline(ORDER), {"type": "gost"})
requests = ([m for m, _ in good.values()] + [m for m, _, _ in bad.values()]
            + [verify("leaving", leaving), after])
hits_before = Counting.hits
replies = host.exchange(requests)
for ident, (_, expected) in good.items():
    assert ok(replies[ident]) == expected, (ident, replies[ident])
for ident, (_, code, named) in bad.items():
    reply = failed(replies[ident], code)
    texts = reply.get("error", "") + "\n" + reply.get("errorMessage", "")
    assert named is None or named in texts, (ident, texts)
    assert "TOPSECRET" not in texts and "TOPSECRET" not in reply["method"]["result"], ident
assert replies["leaving"]["code"] != "0" or ok(replies["leaving"]) == "false", replies["leaving"]
print("a reference leaving the document:", replies["leaving"]["code"],
      replies["leaving"]["method"]["result"])
# Only the two time-stamp requests reached the server: the outside reference was not fetched.
assert Counting.hits - hits_before == 2, Counting.hits - hits_before
ok(replies["after"])
server.shutdown()
print("xml refusals through the host: ok")

# XAdES-T: the token of tsa_server.py stamps the exclusive canonical SignatureValue.
tsa = subprocess.Popen([sys.executable, TSA_SERVER, host.fixtures, "0"], stdout=subprocess.PIPE,
                       env=host.env)
try:
    port = int(tsa.stdout.readline())
    url = "http://127.0.0.1:%d/tsp" % port
    stamped = host.exchange([
        sign("xades-t-%s" % signer, inline(ORDER), {"type": "xades"}, signer,
             timestamp={"require": "1", "tsaUrl": url}) for signer in ("gost256", "gost512")])
finally:
    tsa.kill()
    tsa.wait()
for signer in ("gost256", "gost512"):
    [made] = json.loads(ok(stamped["xades-t-%s" % signer]))
    signed = base64.b64decode(made["content"])
    tree = etree.fromstring(signed)
    token = tree.findtext(".//{http://uri.etsi.org/01903/v1.3.2#}EncapsulatedTimeStamp")
    assert token and token.strip(), signed
    with open(host.path("token.der"), "wb") as out:
        out.write(base64.b64decode(token))
    value = tree.find(".//ds:SignatureValue", NS)
    with open(host.path("stamped.bin"), "wb") as out:
        out.write(etree.tostring(value, method="c14n", exclusive=True, with_comments=False))
    check = host.run("openssl", "ts", "-verify", "-token_in", "-in", host.path("token.der"),
                     "-data", host.path("stamped.bin"), "-CAfile", host.fixture("ca.pem"),
                     "-untrusted", host.fixture("tsa.pem"), check=False)
    assert check.returncode == 0 and b"Verification: OK" in check.stdout, check
    check_digest(signed)
    verdict = host.exchange([verify("stamped", signed, signer)])["stamped"]
    assert ok(verdict) == "true", verdict
print("xades-t through the host: ok")
