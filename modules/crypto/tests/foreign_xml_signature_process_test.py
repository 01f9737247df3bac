#!/usr/bin/python3
"""Other parties' XML signatures through the real host: SMEV 3 messages signed by Id outside
the host (lxml canonicalises, openssl digests and signs) with certificates of the test's own
CA that are in no store, and a WS-Security message whose signature names the second of two
tokens. verifySignature "xmldsig" answers each with a verdict of its own signer's key.
Usage: foreign_xml_signature_process_test.py BIN_DIR FIXTURE_SCRIPT"""
import base64
import os
import subprocess
import sys

from lxml import etree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crypto_host import CP256, Host, exchange, failed, inline, message, ok  # noqa: E402

BIN, MAKE_FIXTURES = sys.argv[1:3]
host = Host(BIN, MAKE_FIXTURES)
DS = "http://www.w3.org/2000/09/xmldsig#"
EXCLUSIVE = "http://www.w3.org/2001/10/xml-exc-c14n#"
SMEV = "urn://smev-gov-ru/xmldsig/transform"
CP = "urn:ietf:params:xml:ns:cpxmlsec:algorithms:"
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
X509V3 = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3"
BASE64 = ("http://docs.oasis-open.org/wss/2004/01/"
          "oasis-200401-wss-soap-message-security-1.0#Base64Binary")
SIZES = {"gost2012_256": ("256", "-md_gost12_256"), "gost2012_512": ("512", "-md_gost12_512")}


def own(*arguments, data=None):
    return host.run("openssl", *arguments, data=data)


def path(name):
    return host.path(name)


# The test's own CA, in no store of the host, and its signers.
own("genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", path("own-ca.key"))
own("req", "-new", "-x509", "-key", path("own-ca.key"), "-subj", "/CN=Other agency CA",
    "-days", "30", "-config", host.fixture("req.cnf"), "-extensions", "ca_ext",
    "-out", path("own-ca.pem"))


def signer(name, algorithm, sign_tool=None):
    """A certificate of the own CA for a new key; with sign_tool its subject sign tool."""
    if algorithm == "rsa":
        own("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
            "-out", path(name + ".key"))
    else:
        own("genpkey", "-algorithm", algorithm, "-pkeyopt", "paramset:A",
            "-out", path(name + ".key"))
    own("req", "-new", "-key", path(name + ".key"), "-subj", "/CN=" + name, "-config",
        host.fixture("req.cnf"), "-out", path(name + ".csr"))
    extensions = path(name + ".ext")
    with open(extensions, "w", encoding="utf-8") as out:
        out.write("basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n")
        if sign_tool:
            out.write("1.2.643.100.111 = ASN1:FORMAT:UTF8,UTF8String:%s\n" % sign_tool)
    own("x509", "-req", "-in", path(name + ".csr"), "-CA", path("own-ca.pem"), "-CAkey",
        path("own-ca.key"), "-set_serial", str(len(os.listdir(host.work)) + 1000), "-days", "30",
        "-extfile", extensions, "-out", path(name + ".pem"))
    return {"key": path(name + ".key"), "pem": path(name + ".pem"), "algorithm": algorithm,
            "der": own("x509", "-in", path(name + ".pem"), "-outform", "DER").stdout}


SIGNERS = {
    "plain": signer("plain", "gost2012_256"),
    "alien": signer("alien", "gost2012_256", "Signal-COM CSP"),
    "cryptopro": signer("cryptopro", "gost2012_256", "КриптоПро CSP"),
    "strong": signer("strong", "gost2012_512"),
    "rsa": signer("rsa-party", "rsa"),
}
FIXTURE_SIGNER = {"key": host.fixture("gost256.key"), "algorithm": "gost2012_256",
                  "der": own("x509", "-in", host.fixture("gost256.pem"), "-outform",
                             "DER").stdout}


def canonical(element):
    return etree.tostring(element, method="c14n", exclusive=True, with_comments=False)


def digest(option, data):
    return own("dgst", option, "-binary", data=data).stdout


def sign_value(who, data):
    """openssl's signature of data with the signer's key, checked with its certificate's key."""
    option = SIZES[who["algorithm"]][1]
    with open(path("signed-info"), "wb") as out:
        out.write(data)
    value = own("dgst", option, "-sign", who["key"], path("signed-info")).stdout
    with open(path("certificate.der"), "wb") as out:
        out.write(who["der"])
    own("x509", "-inform", "DER", "-in", path("certificate.der"), "-pubkey", "-noout",
        "-out", path("public.pem"))
    with open(path("value"), "wb") as out:
        out.write(value)
    own("dgst", option, "-verify", path("public.pem"), "-signature", path("value"),
        path("signed-info"))
    return value


def signed_info(who, uri, transforms, digest_value):
    size = SIZES[who["algorithm"]][0]
    return ('<ds:SignedInfo><ds:CanonicalizationMethod Algorithm="%s"/>'
            '<ds:SignatureMethod Algorithm="%sgostr34102012-gostr34112012-%s"/>'
            '<ds:Reference URI="%s"><ds:Transforms>%s</ds:Transforms>'
            '<ds:DigestMethod Algorithm="%sgostr34112012-%s"/><ds:DigestValue>%s'
            '</ds:DigestValue></ds:Reference></ds:SignedInfo>'
            % (EXCLUSIVE, CP, size, uri,
               "".join('<ds:Transform Algorithm="%s"/>' % t for t in transforms), CP, size,
               base64.b64encode(digest_value).decode()))


# An SMEV 3 request: the sender's data signed by Id, the signature in the caller's element.
# Its prefixes are already those the SMEV transform gives, so its exclusive form is what the
# transform makes of it.
SMEV_MESSAGE = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<S:Envelope xmlns:S="http://schemas.xmlsoap.org/soap/envelope/"><S:Body>'
    '<ns1:SendRequestRequest xmlns:ns1="urn://x-artefacts-smev-gov-ru/services/message-exchange/'
    'types/1.1"><ns1:SenderProvidedRequestData Id="SIGNED_BY_CONSUMER">'
    '<ns1:MessageID>db0486d0-3c08-11e5-95e2-d4c9eff07b77</ns1:MessageID>'
    '<ns2:MessagePrimaryContent xmlns:ns2="urn://x-artefacts-smev-gov-ru/services/'
    'message-exchange/types/basic/1.1"><ns3:Request xmlns:ns3="urn://example/request">'
    'Справка о доходах</ns3:Request></ns2:MessagePrimaryContent>'
    '</ns1:SenderProvidedRequestData><ns1:CallerInformationSystemSignature/>'
    '</ns1:SendRequestRequest></S:Body></S:Envelope>')


def smev_signed(*signers):
    """The SMEV 3 message signed by each of signers outside the host, one signature after the
    other in the caller's element, each KeyInfo carrying its signer's certificate."""
    tree = etree.fromstring(SMEV_MESSAGE.encode())
    data = tree.xpath("//*[@Id='SIGNED_BY_CONSUMER']")[0]
    covered = canonical(data)
    assert covered.startswith(b'<ns1:SenderProvidedRequestData xmlns:ns1="'), covered
    holder = tree.xpath("//*[local-name()='CallerInformationSystemSignature']")[0]
    for who in signers:
        info = signed_info(who, "#SIGNED_BY_CONSUMER", [EXCLUSIVE, SMEV],
                           digest(SIZES[who["algorithm"]][1], covered))
        signature = etree.fromstring(
            '<ds:Signature xmlns:ds="%s">%s<ds:SignatureValue/><ds:KeyInfo><ds:X509Data>'
            '<ds:X509Certificate>%s</ds:X509Certificate></ds:X509Data></ds:KeyInfo>'
            '</ds:Signature>' % (DS, info, base64.b64encode(who["der"]).decode()))
        holder.append(signature)
        value = sign_value(who, canonical(signature.find("{%s}SignedInfo" % DS)))
        signature.find("{%s}SignatureValue" % DS).text = base64.b64encode(value).decode()
    return etree.tostring(tree, xml_declaration=True, encoding="UTF-8")


def changed_data(signed):
    changed = signed.replace("Справка о доходах".encode(), "Справка о расходах".encode())
    assert changed != signed
    return changed


def swapped_key_info(signed, other):
    tree = etree.fromstring(signed)
    tree.find(".//{%s}X509Certificate" % DS).text = base64.b64encode(other["der"]).decode()
    return etree.tostring(tree, xml_declaration=True, encoding="UTF-8")


def flipped_value(signed, index=0):
    tree = etree.fromstring(signed)
    element = tree.findall(".//{%s}SignatureValue" % DS)[index]
    value = bytearray(base64.b64decode(element.text))
    value[len(value) // 2] ^= 0x01
    element.text = base64.b64encode(bytes(value)).decode()
    return etree.tostring(tree, xml_declaration=True, encoding="UTF-8")


def verify(ident, signed, certificate=None, provider=None):
    data = {"type": "xmldsig", "signature": inline(signed)}
    if certificate is not None:
        data["certificate"] = inline(certificate["der"])
    if provider:
        data["provider"] = provider
    return message(ident, "verifySignature", data)


plain = smev_signed(SIGNERS["plain"])
alien = smev_signed(SIGNERS["alien"])
cryptopro = smev_signed(SIGNERS["cryptopro"])
strong = smev_signed(SIGNERS["strong"])
# Two signers whose keys two providers handle: each signature through its own.
both = smev_signed(SIGNERS["strong"], SIGNERS["plain"])
checks = [
    # No sign tool, and one naming a family that is not installed: the provider that handles
    # the key's algorithm checks them, with or without the certificate named.
    (verify("plain", plain), "true"),
    (verify("plain-named", plain, SIGNERS["plain"]), "true"),
    (verify("alien", alien), "true"),
    (verify("alien-named", alien, SIGNERS["alien"]), "true"),
    (verify("plain-provider", plain, provider=CP256), "true"),
    # The sign tool that names the installed family, as before.
    (verify("cryptopro", cryptopro), "true"),
    (verify("cryptopro-named", cryptopro, SIGNERS["cryptopro"]), "true"),
    # A 2012-512 key: the installed 512 provider handles it.
    (verify("strong", strong), "true"),
    (verify("both", both), "true"),
    # Either signer named is one of the signers; a third one is not.
    (verify("both-named", both, SIGNERS["plain"]), "true"),
    (verify("both-strong-named", both, SIGNERS["strong"]), "true"),
    (verify("both-other-named", both, SIGNERS["alien"]), "false"),
    # Tampered copies.
    (verify("plain-data", changed_data(plain)), "false"),
    (verify("plain-data-named", changed_data(plain), SIGNERS["plain"]), "false"),
    (verify("alien-data", changed_data(alien)), "false"),
    (verify("plain-keyinfo", swapped_key_info(plain, SIGNERS["alien"])), "false"),
    (verify("alien-keyinfo", swapped_key_info(alien, SIGNERS["plain"])), "false"),
    (verify("plain-value", flipped_value(plain)), "false"),
    (verify("alien-value", flipped_value(alien)), "false"),
    (verify("strong-value", flipped_value(strong)), "false"),
    (verify("both-first-value", flipped_value(both, 0)), "false"),
    (verify("both-second-value", flipped_value(both, 1)), "false"),
    # Another certificate named than the one that signed.
    (verify("plain-other-named", plain, SIGNERS["alien"]), "false"),
]
replies = host.exchange([m for m, _ in checks])
for request, expected in checks:
    assert ok(replies[request["id"]]) == expected, (request["id"], replies[request["id"]])
print("foreign SMEV signatures through the host: ok")

# Only the 256 provider installed: nobody handles the 512 key's algorithm.
only256 = dict(host.env, ORVALEN_WINCRYPT_ROOT=path("only256"))
subprocess.run([os.path.join(BIN, "wincrypt-admin"), "add-provider", "--name", CP256, "--type",
                "80", "--key", "gost2012_256", "--version", "5.0"], env=only256, check=True,
               capture_output=True)
replies = exchange(BIN, host.work, only256, [
    verify("strong-only256", strong), verify("strong-named-only256", strong, SIGNERS["strong"]),
    verify("plain-only256", plain)])
failed(replies["strong-only256"], 30034)
failed(replies["strong-named-only256"], 30034)
assert ok(replies["plain-only256"]) == "true", replies["plain-only256"]
print("no provider for the key's algorithm: ok")

# WS-Security: the Body signed by the fixture's installed key, the signature naming the second
# of two tokens; the first is another party's RSA certificate.
ENVELOPE = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<S:Envelope xmlns:S="http://schemas.xmlsoap.org/soap/envelope/" xmlns:wsse="%s" '
    'xmlns:wsu="%s"><S:Header><wsse:Security>{tokens}</wsse:Security></S:Header>'
    '<S:Body wsu:Id="body"><m:Ping xmlns:m="urn:ping">Привет, ведомство</m:Ping></S:Body>'
    '</S:Envelope>' % (WSSE, WSU))


def token(ident, der):
    return ('<wsse:BinarySecurityToken EncodingType="%s" ValueType="%s" wsu:Id="%s">%s'
            '</wsse:BinarySecurityToken>' % (BASE64, X509V3, ident, base64.b64encode(der).decode()))


def ws_signed(tokens):
    tree = etree.fromstring(ENVELOPE.replace("{tokens}", tokens).encode())
    body = tree.find("{http://schemas.xmlsoap.org/soap/envelope/}Body")
    info = signed_info(FIXTURE_SIGNER, "#body", [EXCLUSIVE],
                       digest("-md_gost12_256", canonical(body)))
    security = tree.find(".//{%s}Security" % WSSE)
    security.append(etree.fromstring(
        '<ds:Signature xmlns:ds="%s" xmlns:wsse="%s">%s<ds:SignatureValue/><ds:KeyInfo>'
        '<wsse:SecurityTokenReference><wsse:Reference URI="#tok" ValueType="%s"/>'
        '</wsse:SecurityTokenReference></ds:KeyInfo></ds:Signature>' % (DS, WSSE, info, X509V3)))
    placed = security.find("{%s}Signature/{%s}SignedInfo" % (DS, DS))
    value = sign_value(FIXTURE_SIGNER, canonical(placed))
    security.find("{%s}Signature/{%s}SignatureValue" % (DS, DS)).text = \
        base64.b64encode(value).decode()
    return etree.tostring(tree, xml_declaration=True, encoding="UTF-8")


foreign_first = ws_signed(token("tokA", SIGNERS["rsa"]["der"]) + token("tok", FIXTURE_SIGNER["der"]))
own_only = ws_signed(token("tok", FIXTURE_SIGNER["der"]))
tampered = foreign_first.replace("Привет, ведомство".encode(), "Привет, ведомства".encode())
assert tampered != foreign_first
replies = host.exchange([verify("ws-foreign-first", foreign_first),
                         verify("ws-own-only", own_only),
                         verify("ws-tampered", tampered),
                         verify("ws-named", foreign_first, {"der": FIXTURE_SIGNER["der"]}),
                         verify("ws-named-foreign", foreign_first, SIGNERS["rsa"])])
assert ok(replies["ws-foreign-first"]) == "true", replies["ws-foreign-first"]
assert ok(replies["ws-own-only"]) == "true", replies["ws-own-only"]
assert ok(replies["ws-tampered"]) == "false", replies["ws-tampered"]
assert ok(replies["ws-named"]) == "true", replies["ws-named"]
assert ok(replies["ws-named-foreign"]) == "false", replies["ws-named-foreign"]
print("WS-Security signature judged by its own token: ok")
