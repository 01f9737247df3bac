#!/usr/bin/python3
"""Messages in the forms SMEV 2 and SMEV 3 clients send, made outside the host (xmllint's
canonical forms, the SMEV transform of smev_normal_form, openssl with the GOST engine) by
GOST R 34.10-2001, 2012-256 and 2012-512 signers, and CMS made by openssl, verified through
the real host:
- a WS-Security envelope whose Body carries its Id as wsu:Id and as Id: one element, "true";
  with a second element carrying the value, refused (30036);
- an SMEV 3 response signed by the sender and by the exchange: "true" with no certificate
  named and with either signer's, "false" with a third one's; "false" in every case once one
  signature is broken; the same rule for an attached CMS of two signers;
- references whose transforms hand the SMEV transform a node-set ([enveloped, SMEV],
  [enveloped, SMEV, C14N], [enveloped, SMEV] over the Id of the element holding the
  signature, and [enveloped, C14N, SMEV] beside them): "true", and "false" once one character
  of the signed content changed; a whole-document signature with [enveloped, SMEV] made by the
  host digests what the independent path digests; a node-set of some 300000 nodes into the SMEV
  transform takes no more memory than the same document through [enveloped, C14N, SMEV].
Usage: client_message_forms_process_test.py BIN_DIR FIXTURE_SCRIPT"""
import base64
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crypto_host import Conversation, Host, failed, inline, message, ok  # noqa: E402
from outside_xml_signer import (ALGORITHMS, DS, ENVELOPED, EXCLUSIVE,  # noqa: E402
                                OutsideSigner, add_gost2001_provider, changed, transform)
from smev_normal_form import normal_form  # noqa: E402

BIN, MAKE_FIXTURES = sys.argv[1:3]
host = Host(BIN, MAKE_FIXTURES)
add_gost2001_provider(host)
outside = OutsideSigner(host)
SMEV = "urn://smev-gov-ru/xmldsig/transform"
INCLUSIVE = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
SOAP = "http://schemas.xmlsoap.org/soap/envelope/"
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
X509V3 = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3"
BASE64 = ("http://docs.oasis-open.org/wss/2004/01/"
          "oasis-200401-wss-soap-message-security-1.0#Base64Binary")
REFUSED = 30036

ca = outside.party("Exchange CA", "rsa", ca=True)
parties = {algorithm: {role: outside.party("%s %s" % (role, algorithm), algorithm, issuer=ca)
                       for role in ("sender", "exchange", "third")}
           for algorithm in ALGORITHMS}


def verify(ident, document, named=None):
    data = {"type": "xmldsig", "signature": inline(document)}
    if named is not None:
        data["certificate"] = inline(named["der"])
    return message(ident, "verifySignature", data)


def part(document, start, declarations):
    """The element of document whose start tag begins with start, as a document of its own
    whose start tag carries declarations as well."""
    begin = document.index(start)
    name = re.match(r"<([^ >]+)", start).group(1)
    end = document.index("</%s>" % name, begin) + len("</%s>" % name)
    return start.replace("<" + name, "<%s %s" % (name, declarations), 1) + \
        document[begin + len(start):end]


def c14n_of(data):
    """xmllint's inclusive canonical form of the octets."""
    return outside.canonical(data, exclusive=False)


checks = []

# SMEV 2: the Body signed by Id in a WS-Security header, the Body carrying the value as wsu:Id
# and as Id; the token the signature's reference names holds the signer's certificate.
ENVELOPE = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<S:Envelope xmlns:S="%s" xmlns:wsse="%s" xmlns:wsu="%s"><S:Header>{audit}'
    '<wsse:Security S:actor="http://smev.gosuslugi.ru/actors/smev">'
    '<wsse:BinarySecurityToken EncodingType="%s" ValueType="%s" wsu:Id="CertId">{token}'
    '</wsse:BinarySecurityToken>{S0}</wsse:Security></S:Header>'
    '<S:Body wsu:Id="body" Id="body"><m:getData xmlns:m="urn:example:smev2">'
    'Сведения о заявителе</m:getData></S:Body></S:Envelope>' % (SOAP, WSSE, WSU, BASE64, X509V3))
BODY = '<S:Body wsu:Id="body" Id="body">'
TOKEN_REFERENCE = ('<ds:KeyInfo><wsse:SecurityTokenReference><wsse:Reference URI="#CertId" '
                   'ValueType="%s"/></wsse:SecurityTokenReference></ds:KeyInfo>' % X509V3)


def ws_signed(who):
    template = ENVELOPE.replace("{token}", base64.b64encode(who["der"]).decode())
    template = template.replace("{audit}", "")
    bare = template.replace("{S0}", "")
    made = outside.sign(template, [{
        "who": who, "uri": "#body", "transforms": [transform(EXCLUSIVE)], "certificates": [],
        "part": part(bare, BODY, 'xmlns:S="%s" xmlns:wsu="%s"' % (SOAP, WSU))}]).decode()
    # The certificate is the token's: the KeyInfo names it.
    made = re.sub(r"<ds:KeyInfo>.*?</ds:KeyInfo>", TOKEN_REFERENCE, made)
    return made


for algorithm, roles in parties.items():
    signed = ws_signed(roles["sender"])
    encoded = signed.encode()
    # Another element carrying the value, outside what is signed.
    second = signed.replace("<S:Header>", '<S:Header><m:audit xmlns:m="urn:example:smev2" '
                            'Id="body"/>', 1).encode()
    ident = "ws-" + algorithm
    checks += [(verify(ident, encoded), "true"),
               (verify(ident + "-named", encoded, roles["sender"]), "true"),
               (verify(ident + "-changed", changed(encoded, "заявителе", "заявителя")), "false"),
               (verify(ident + "-second", second), REFUSED),
               (verify(ident + "-second-named", second, roles["sender"]), REFUSED)]

# SMEV 3: a response whose data the sender signs (exclusive, then the SMEV transform) and whose
# Response, with the sender's signature in it, the exchange signs the same way.
TYPES = "urn://x-artefacts-smev-gov-ru/services/message-exchange/types/1.1"
BASIC = "urn://x-artefacts-smev-gov-ru/services/message-exchange/types/basic/1.1"
RESPONSE = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<S:Envelope xmlns:S="%s"><S:Body><ns2:GetResponseResponse xmlns:ns2="%s" xmlns="%s">'
    '<ns2:ResponseMessage><ns2:Response Id="SIGNED_BY_SMEV">'
    '<ns2:SenderProvidedResponseData Id="SIGNED_BY_CALLER">'
    '<ns2:MessageID>6f2b4e3a-8c1d-11ef-b864-0242ac120002</ns2:MessageID>'
    '<ns2:To>eyJzaWQiOjMyNDg1fQ==</ns2:To><MessagePrimaryContent>'
    '<r:Answer xmlns:r="urn://example/answer" code="7" r:kind="full">Справка выдана '
    '&amp; заверена</r:Answer></MessagePrimaryContent></ns2:SenderProvidedResponseData>'
    '<ns2:MessageMetadata><ns2:MessageId>6f2b4e3a-8c1d-11ef-b864-0242ac120003</ns2:MessageId>'
    '<ns2:MessageType>RESPONSE</ns2:MessageType><ns2:Sender><ns2:Mnemonic>MNSV03'
    '</ns2:Mnemonic></ns2:Sender><ns2:DeliveryTimestamp>2026-12-17T10:00:00.000+03:00'
    '</ns2:DeliveryTimestamp></ns2:MessageMetadata>'
    '<ns2:SenderInformationSystemSignature>{S0}</ns2:SenderInformationSystemSignature>'
    '</ns2:Response><ns2:SMEVSignature>{S1}</ns2:SMEVSignature></ns2:ResponseMessage>'
    '</ns2:GetResponseResponse></S:Body></S:Envelope>' % (SOAP, TYPES, BASIC))
DECLARATIONS = 'xmlns:ns2="%s" xmlns="%s"' % (TYPES, BASIC)


def smev3_response(sender, exchange):
    bare = RESPONSE.format(S0="", S1="")
    by_sender = outside.sign(RESPONSE, [{
        "who": sender, "uri": "#SIGNED_BY_CALLER",
        "transforms": [transform(EXCLUSIVE), transform(SMEV)], "certificates": [sender],
        "form": normal_form,
        "part": part(bare, '<ns2:SenderProvidedResponseData Id="SIGNED_BY_CALLER">',
                     DECLARATIONS)}], kept=("S1",)).decode()
    # The exchange's signature covers the sender's.
    template = by_sender.replace("{S1}", "{S0}")
    covered = part(template.format(S0=""), '<ns2:Response Id="SIGNED_BY_SMEV">', DECLARATIONS)
    return outside.sign(template, [{
        "who": exchange, "uri": "#SIGNED_BY_SMEV",
        "transforms": [transform(EXCLUSIVE), transform(SMEV)], "certificates": [exchange],
        "form": normal_form, "part": covered}])


def broken_value(document, index):
    """The document with the first character of its index-th SignatureValue changed."""
    values = [m.end() for m in re.finditer(b"<ds:SignatureValue>", document)]
    at = values[index]
    result = bytearray(document)
    result[at] = ord("B") if result[at] == ord("A") else ord("A")
    return bytes(result)


for algorithm, roles in parties.items():
    response = smev3_response(roles["sender"], roles["exchange"])
    # The exchange's signature broken: the sender's still holds, the message does not.
    broken = broken_value(response, 1)
    for name, named in (("none", None), ("sender", roles["sender"]),
                        ("exchange", roles["exchange"]), ("third", roles["third"])):
        ident = "smev3-%s-%s" % (algorithm, name)
        checks += [(verify(ident, response, named), "false" if name == "third" else "true"),
                   (verify(ident + "-broken", broken, named), "false")]
    # The second signature without KeyInfo: a verdict, with either certificate named.
    bare = re.sub(rb"(<ns2:SMEVSignature>.*?)<ds:KeyInfo>.*?</ds:KeyInfo>", rb"\1", response)
    assert bare != response
    checks += [(verify("smev3-%s-no-keyinfo" % algorithm, bare), "false"),
               (verify("smev3-%s-no-keyinfo-named" % algorithm, bare, roles["sender"]), "false")]

# Node-sets into the SMEV transform: the signature in the signed document or element, the
# digest made of xmllint's inclusive canonical form of what the enveloped transform leaves.
DOCUMENT = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<r:Request xmlns:r="urn://example/request" xmlns:t="urn://example/types" xml:lang="ru">'
    '<r:Data Id="DATA" code="1" t:kind="a"><t:Item>Сведения &amp; данные</t:Item><t:Empty/>'
    '<t:Item>  </t:Item>{inner}</r:Data>{outer}</r:Request>')
DATA = '<r:Data Id="DATA" code="1" t:kind="a">'
# What the subset's inclusive form brings onto the element: the namespaces and xml:lang in scope.
IN_SCOPE = 'xmlns:r="urn://example/request" xmlns:t="urn://example/types" xml:lang="ru"'


def smev_then_c14n(canonical):
    return c14n_of(normal_form(canonical))


chains = {
    "enveloped-smev": ([ENVELOPED, SMEV], normal_form, False),
    "enveloped-smev-c14n": ([ENVELOPED, SMEV, INCLUSIVE], smev_then_c14n, False),
    "enveloped-c14n-smev": ([ENVELOPED, INCLUSIVE, SMEV], normal_form, False),
    "enveloped-smev-id": ([ENVELOPED, SMEV], normal_form, True),
}
for algorithm, roles in parties.items():
    for name, (transforms, form, by_id) in chains.items():
        template = DOCUMENT.replace("{inner}" if by_id else "{outer}", "{S0}")
        template = template.replace("{inner}", "").replace("{outer}", "")
        spec = {"who": roles["sender"], "transforms": [transform(t) for t in transforms],
                "certificates": [roles["sender"]], "exclusive": False, "form": form}
        if by_id:
            spec.update(uri="#DATA", part=part(template.format(S0=""), DATA, IN_SCOPE))
        signed = outside.sign(template, [spec])
        ident = "%s-%s" % (name, algorithm)
        checks += [(verify(ident, signed), "true"),
                   (verify(ident + "-named", signed, roles["sender"]), "true"),
                   (verify(ident + "-changed", changed(signed, "Сведения", "Сведенья")), "false")]

# CMS: an attached message of two signers (the fixtures' 2012-256 and 2012-512 keys).
document_path = host.path("cms-document.txt")
with open(document_path, "wb") as out:
    out.write("Ответ ведомства, подписанный двумя сторонами\n".encode() * 20)
cms_path = host.path("two-signers.p7s")
host.run("openssl", "cms", "-sign", "-binary", "-nodetach", "-in", document_path,
         "-signer", host.fixture("gost256.pem"), "-inkey", host.fixture("gost256.key"),
         "-signer", host.fixture("gost512.pem"), "-inkey", host.fixture("gost512.key"),
         "-outform", "DER", "-out", cms_path)
two_signers = open(cms_path, "rb").read()
# The last byte of the message is the last signer's signature value's.
cms_broken = two_signers[:-1] + bytes([two_signers[-1] ^ 0x01])


def openssl_accepts(signature):
    path = host.path("check.p7s")
    with open(path, "wb") as out:
        out.write(signature)
    result = host.run("openssl", "cms", "-verify", "-inform", "DER", "-in", path, "-binary",
                      "-CAfile", host.fixture("ca.pem"), "-out", os.devnull, check=False)
    return result.returncode == 0


assert openssl_accepts(two_signers)
assert not openssl_accepts(cms_broken)
for name, named in (("none", None), ("gost256", "gost256"), ("gost512", "gost512"),
                    ("third", "rsa")):
    for kind, signature in (("genuine", two_signers), ("broken", cms_broken)):
        data = {"type": "attached", "signature": inline(signature)}
        if named:
            data["certificate"] = host.certificate(named)
        expected = "true" if kind == "genuine" and name != "third" else "false"
        checks.append((message("cms-%s-%s" % (kind, name), "verifySignature", data), expected))

replies = host.exchange([request for request, _ in checks])
for request, expected in checks:
    reply = replies[request["id"]]
    if isinstance(expected, int):
        failed(reply, expected)
    else:
        assert ok(reply) == expected, (request["id"], reply)
print("client message forms verified through the host: ok")

# The host signs a whole document with [enveloped, SMEV]: its digest is the independent one.
XML = {"type": "", "addKeyInfo": "1", "canonicalization": EXCLUSIVE,
       "transforms": [ENVELOPED, SMEV]}
plain = DOCUMENT.replace("{inner}", "").replace("{outer}", "").encode()
reply = host.exchange([message("host-enveloped-smev", "signature", {
    "files": [inline(plain)], "certificate": host.certificate("gost256"), "type": "xmldsig",
    "xml": XML})])["host-enveloped-smev"]
[made] = json.loads(ok(reply))
signed = base64.b64decode(made["content"])
expected_digest = base64.b64encode(host.run(
    "openssl", "dgst", "-md_gost12_256", "-binary", data=normal_form(c14n_of(plain))).stdout)
digest = re.search(rb"<ds:DigestValue>([^<]*)</ds:DigestValue>", signed).group(1)
assert b"".join(digest.split()) == expected_digest, (signed, expected_digest)
assert SMEV.encode() in signed and ENVELOPED.encode() in signed, signed
verdicts = host.exchange([verify("host-signed", signed),
                          verify("host-signed-changed", changed(signed, "Сведения", "Сведенья"))])
assert ok(verdicts["host-signed"]) == "true", verdicts["host-signed"]
assert ok(verdicts["host-signed-changed"]) == "false", verdicts["host-signed-changed"]
print("a host signature with [enveloped, SMEV]: ok")

# A large node-set into the SMEV transform: the host's peak memory is that of the same document
# through [enveloped, C14N, SMEV], which canonicalises the node-set the same way.
items = "".join('<t:i n="%d">значение %d</t:i>' % (k, k) for k in range(100000))
large = '<r:R xmlns:r="urn://example/request" xmlns:t="urn://example/types">%s{S0}</r:R>' % items
who = parties["gost2012_256"]["sender"]
peaks = {}
for name, transforms in (("named-c14n", [ENVELOPED, INCLUSIVE, SMEV]),
                         ("node-set", [ENVELOPED, SMEV])):
    signed = outside.sign(large, [{"who": who, "transforms": [transform(t) for t in transforms],
                                   "certificates": [who], "exclusive": False,
                                   "form": normal_form}])
    conversation = Conversation(BIN, host.work, host.env)
    verdict = conversation.ask(verify("large-" + name, signed))
    peaks[name] = conversation.peak_memory()
    conversation.close()
    assert ok(verdict) == "true", (name, verdict)
assert peaks["node-set"] <= peaks["named-c14n"] * 1.15, peaks
print("a large node-set into the SMEV transform: ok", peaks)
