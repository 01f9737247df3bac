#!/usr/bin/env python3
"""Signing through the real host: a CryptoAPI root with GOST 2012-256, 2012-512 and RSA
containers whose certificates are in "my", signature requests sent by nmh-client, and every
signature checked with `openssl cms -verify` (and its time-stamp token with `openssl ts
-verify`). Usage: signature_process_test.py BIN_DIR FIXTURE_SCRIPT TSA_SERVER"""
import base64
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import threading

import crypto_host
from crypto_host import message

BIN, MAKE_FIXTURES, TSA_SERVER = sys.argv[1:4]
WORK = tempfile.mkdtemp()
FIX = os.path.join(WORK, "fixtures")
subprocess.run(["bash", MAKE_FIXTURES, FIX], check=True, stdout=subprocess.DEVNULL)
# A certificate is valid only strictly after its notBefore second: requests that check the
# validity must come at least one whole second after the fixtures were issued.
FIXTURES_ISSUED = time.time()
ENV = dict(os.environ, HOME=os.path.join(WORK, "home"),
           ORVALEN_WINCRYPT_ROOT=os.path.join(WORK, "wincrypt"),
           OPENSSL_CONF=os.path.join(FIX, "openssl.cnf"),
           SSL_CERT_FILE=os.path.join(FIX, "ca.pem"))
# Nobody answers the host: without a display or a platform named it cancels its dialogs.
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    ENV.pop(name, None)
os.makedirs(ENV["HOME"])
CP256 = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"
CP512 = "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider"
RSA = "Microsoft Enhanced RSA and AES Cryptographic Provider"


def run(*command, check=True, data=None):
    return subprocess.run(command, env=ENV, check=check, capture_output=True, input=data)


def admin(*arguments):
    run(os.path.join(BIN, "wincrypt-admin"), *arguments)


def fixture(name):
    return os.path.join(FIX, name)


admin("add-provider", "--name", CP256, "--type", "80", "--key", "gost2012_256", "--version", "5.0")
admin("add-provider", "--name", CP512, "--type", "81", "--key", "gost2012_512", "--version", "5.0")
admin("add-provider", "--name", RSA, "--type", "24", "--key", "rsa", "--version", "1.0")
for provider, name in ((CP256, "gost256"), (CP512, "gost512"), (RSA, "rsa")):
    run("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", fixture(name + ".key"),
        "-out", fixture(name + ".p8"))
    admin("create-container", "--provider", provider, "--name", name + "box",
          "--key-file", fixture(name + ".p8"))
    admin("add-certificate", "--store", "my", "--certificate", fixture(name + ".pem"),
          "--provider", provider, "--container", name + "box")
admin("add-certificate", "--store", "root", "--certificate", fixture("ca.pem"))
# The RSA certificate's root is known, as an intermediate store's, but not trusted.
admin("add-certificate", "--store", "ca", "--certificate", fixture("ca2.pem"))


def certificate(name):
    der = run("openssl", "x509", "-in", fixture(name + ".pem"), "-outform", "DER").stdout
    return {"content": base64.b64encode(der).decode(), "contentEncoding": "base64"}


def exchange(messages):
    return crypto_host.exchange(BIN, WORK, ENV, messages)


def ok(reply):
    assert reply["code"] == "0", reply
    return json.loads(reply["method"]["result"])


def failed(reply, code):
    assert reply["code"] == str(code), (code, reply)


def cms_verify(signature, content=None, signer="gost256"):
    """openssl cms -verify of DER bytes, against the fixtures' roots."""
    path = os.path.join(WORK, "check.p7s")
    with open(path, "wb") as out:
        out.write(signature)
    command = ["openssl", "cms", "-verify", "-inform", "DER", "-in", path,
               "-CAfile", fixture("ca.pem" if signer != "rsa" else "ca2.pem"),
               "-out", os.path.join(WORK, "check.out"), "-binary"]
    if content is not None:
        command += ["-content", content]
    result = run(*command, check=False)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    with open(os.path.join(WORK, "check.out"), "rb") as produced:
        return produced.read()


document = os.path.join(WORK, "doc.txt")
with open(document, "wb") as out:
    out.write("Документ для подписи\n".encode() * 100)
document_bytes = open(document, "rb").read()
inline = base64.b64encode(document_bytes).decode()

# Attached and detached, inline and by path, with each GOST certificate.
requests = []
for name in ("gost256", "gost512"):
    for kind in ("attached", "detached"):
        requests.append(message("%s-%s-inline" % (name, kind), "signature", {
            "files": [{"id": "a", "content": inline, "contentEncoding": "base64"}],
            "certificate": certificate(name), "type": kind}))
        doc = os.path.join(WORK, "%s-%s.txt" % (name, kind))
        with open(doc, "wb") as out:
            out.write(document_bytes)
        requests.append(message("%s-%s-path" % (name, kind), "signature", {
            "files": [{"id": "b", "path": doc}], "certificate": certificate(name),
            "type": kind}))
requests.append(message("v2", "signatureV2", {
    "files": [{"id": "c", "content": inline, "contentEncoding": "base64"}],
    "certificate": certificate("gost256"), "type": "attached"}))
requests.append(message("rsa", "signature", {
    "files": [{"id": "d", "content": inline, "contentEncoding": "base64"}],
    "certificate": certificate("rsa"), "type": "attached"}))
requests.append(message("no-certificate", "signature", {
    "files": [{"id": "e", "content": inline, "contentEncoding": "base64"}], "type": "attached"}))
requests.append(message("malformed", "signature", "{\"files\": ["))
requests.append(message("xades", "signature", {
    "files": [{"content": inline, "contentEncoding": "base64"}], "type": "xades",
    "certificate": certificate("gost256")}))
requests.append(message("missing-file", "signature", {
    "files": [{"path": os.path.join(WORK, "nothing.txt")}], "type": "attached",
    "certificate": certificate("gost256")}))
requests.append(message("no-provider", "signature", {
    "files": [{"path": os.path.join(WORK, "nothing.txt")}], "type": "attached",
    "provider": "No Such Provider", "certificate": certificate("gost256")}))
requests.append(message("persistent-true", "signature", {
    "files": [{"path": document}], "type": "attached", "visualization": {"persistent": "1"},
    "certificate": certificate("gost256")}))
expired_profile = {"cert_validity": "true", "certificate_chain": "true"}
requests.append(message("checked", "signature", {
    "files": [{"content": inline, "contentEncoding": "base64"}], "type": "detached",
    "certificate": certificate("gost256")}, expired_profile))
link_doc = os.path.join(WORK, "linked.txt")
with open(link_doc, "wb") as out:
    out.write(document_bytes)
os.symlink(os.path.join(WORK, "elsewhere"), link_doc + ".p7s")
requests.append(message("link-target", "signature", {
    "files": [{"path": link_doc}], "type": "attached", "certificate": certificate("gost256")}))
time.sleep(max(0.0, FIXTURES_ISSUED + 1.1 - time.time()))
replies = exchange(requests)

for name in ("gost256", "gost512"):
    for kind in ("attached", "detached"):
        [signed] = ok(replies["%s-%s-inline" % (name, kind)])
        assert signed["contentEncoding"] == "base64" and "path" not in signed or not signed["path"], signed
        der = base64.b64decode(signed["content"])
        if kind == "attached":
            assert cms_verify(der) == document_bytes
        else:
            cms_verify(der, content=document)
        [signed] = ok(replies["%s-%s-path" % (name, kind)])
        doc = os.path.join(WORK, "%s-%s.txt" % (name, kind))
        ending = ".txt.p7s" if kind == "attached" else ".txt.sig"
        assert signed["path"] == doc[:-4] + ending, signed
        assert not signed.get("content"), signed
        der = open(signed["path"], "rb").read()
        if kind == "attached":
            assert cms_verify(der) == document_bytes
        else:
            cms_verify(der, content=doc)

v2_text = replies["v2"]["method"]["result"]
assert v2_text.index('"certificate"') < v2_text.index('"signatures"'), v2_text
v2 = json.loads(v2_text)
assert "CN=" in v2["certificate"]["subject"] or v2["certificate"]["subject"], v2
cms_verify(base64.b64decode(v2["signatures"][0]["content"]))

failed(replies["rsa"], 30021)
failed(replies["no-certificate"], 30014)
failed(replies["malformed"], 20001)
failed(replies["xades"], 30022)
failed(replies["missing-file"], 20009)
failed(replies["no-provider"], 30004)
failed(replies["persistent-true"], 30025)
assert ok(replies["checked"]), replies["checked"]
failed(replies["link-target"], 20024)
assert os.path.islink(link_doc + ".p7s") and not os.path.exists(os.path.join(WORK, "elsewhere"))
assert not [f for f in os.listdir(WORK) if f.startswith("linked.txt.p7s.")], os.listdir(WORK)
print("signatures through the host: ok")


# Signed attributes, an untrusted root, a document carried as plain text, and the reply's
# error texts: each refusal answered in the system's form with nothing written.
def attributed(ident, attributes):
    return message(ident, "signature", {
        "files": [{"content": inline, "contentEncoding": "base64"}], "type": "attached",
        "certificate": certificate("gost256"), "attributes": attributes})


NAME_OID = "1.3.6.1.4.1.311.88.2.1"  # document name
replies = exchange([
    attributed("attribute", [{"name": NAME_OID, "type": "utf8string", "value": "Договор"}]),
    attributed("30048", [{"name": "1.2.3.4.5", "type": "octetstring", "value": "zz"}]),
    attributed("30049", [{"name": "1.2.840.113549.1.9.3", "type": "utf8string", "value": "x"}]),
    attributed("30050", [{"name": "1.2.3.4.5", "type": "nosuch", "value": "x"}]),
    attributed("30051", [{"name": NAME_OID, "type": "utf8string", "value": "a"},
                         {"name": NAME_OID, "type": "utf8string", "value": "b"}]),
    message("untrusted", "signature", {
        "files": [{"content": inline, "contentEncoding": "base64"}], "type": "attached",
        "certificate": certificate("rsa")}, {"certificate_chain": "true"}),
    message("plain", "signature", {
        "files": [{"content": "plain text document"}], "type": "attached",
        "certificate": certificate("gost256")}),
])
[signed] = ok(replies["attribute"])
der = base64.b64decode(signed["content"])
assert cms_verify(der) == document_bytes
with open(os.path.join(WORK, "attributed.p7s"), "wb") as out:
    out.write(der)
parsed = run("openssl", "asn1parse", "-inform", "DER", "-in",
             os.path.join(WORK, "attributed.p7s")).stdout.decode(errors="replace")
assert NAME_OID in parsed and "UTF8STRING" in parsed, parsed
for code in (30048, 30049, 30050, 30051):
    failed(replies[str(code)], code)
failed(replies["untrusted"], 30055)
assert "CERTIFICATE_TRUST_IS_UNTRUSTED_ROOT" in replies["untrusted"]["errorMessage"], replies["untrusted"]
# A binary CMS is no text: the reply carries it base64-encoded.
[signed] = ok(replies["plain"])
assert signed["contentEncoding"] == "base64", signed
assert cms_verify(base64.b64decode(signed["content"])) == b"plain text document"

# A chunked document (the host's own chunk store file): the signature comes back inline and
# no file is written beside the stored document.
chunked_request = os.path.join(WORK, "chunked.json")
with open(chunked_request, "w", encoding="utf-8") as out:
    json.dump(message("chunked", "signature", '{"files":[@document@],"type":"attached",'
                      '"certificate":' + json.dumps(certificate("gost256")) + '}'), out)
big = os.path.join(WORK, "big.bin")
with open(big, "wb") as out:
    out.write(os.urandom(3 * 1024 * 1024 + 17))
private_temp = os.path.join(WORK, "tmp")
os.mkdir(private_temp, 0o700)
result = subprocess.run([os.path.join(BIN, "nmh-client"), "--host", os.path.join(BIN, "plugin"),
                         "--timeout", "120", "--document-file", big,
                         "--document-request", chunked_request],
                        env=dict(ENV, TMPDIR=private_temp), capture_output=True)
chunked_replies = [json.loads(line) for line in result.stdout.decode().splitlines()
                   if line.startswith("{") and '"chunked"' in line]
assert chunked_replies, result.stderr.decode(errors="replace")
[signed] = ok(chunked_replies[-1])
assert not signed.get("path") and signed["contentEncoding"] == "base64", signed
assert cms_verify(base64.b64decode(signed["content"])) == open(big, "rb").read()
stray = [os.path.join(root, name) for top in (ENV["HOME"], private_temp)
         for root, _, names in os.walk(top) for name in names if name.endswith(".p7s")]
assert not stray, stray
print("attributes, chain and chunked documents through the host: ok")


# The request checks through the host, each answered with its code and attachment and with
# nothing written beside the documents.
checks_dir = os.path.join(WORK, "checks")
os.mkdir(checks_dir)
sparse = os.path.join(checks_dir, "sparse.bin")
with open(sparse, "wb") as out:
    out.truncate(104857600 + 1)
empty = os.path.join(checks_dir, "empty.txt")
open(empty, "wb").close()
plain = os.path.join(checks_dir, "plain.txt")
with open(plain, "wb") as out:
    out.write(document_bytes)
gost = certificate("gost256")
one = {"content": inline, "contentEncoding": "base64"}
cases = {
    "20007": ({"files": [dict(one, id="a")], "type": "", "certificate": gost,
               "filesSignParams": [{"id": "", "type": "attached"}]}, None),
    "30012": ({"files": [dict(one, id="a")], "type": "", "certificate": gost}, None),
    "30022": ({"files": [one], "type": "xades", "certificate": gost}, "xades"),
    "20009": ({"files": [{"path": os.path.join(checks_dir, "gone.txt")}], "type": "attached",
               "certificate": gost}, "gone.txt"),
    "20006": ({"files": [{"path": empty}], "type": "attached", "certificate": gost}, None),
    "20021": ({"files": [{"path": sparse}], "type": "attached", "certificate": gost}, None),
    "20023": ({"files": [dict(one, id=str(i)) for i in range(1025)], "type": "detached",
               "certificate": gost}, None),
    "20008": ({"files": [one], "type": "attached", "certificate": gost,
               "visualization": {"persistent": "false"}}, None),
    "30014": ({"files": [{"path": plain}], "type": "attached"}, None),
    "30029": ({"files": [{"path": plain}], "type": "attached", "certificate": certificate("ca")},
              None),
}
replies = exchange([message("check-" + code, "signature", data)
                    for code, (data, _) in cases.items()])
for code, (_, attached) in cases.items():
    reply = replies["check-" + code]
    failed(reply, int(code))
    if attached:
        assert attached in reply["errorMessage"], reply
assert sorted(os.listdir(checks_dir)) == ["empty.txt", "plain.txt", "sparse.bin"], \
    os.listdir(checks_dir)
print("request checks through the host: ok")


# verifySignature: the host's own CMS, openssl's GOST and RSA CMS, tampered ones.
def verify(ident, signature, kind, signer="gost256", content=None):
    data = {"type": kind, "certificate": certificate(signer),
            "signature": {"content": base64.b64encode(signature).decode(),
                          "contentEncoding": "base64"}}
    if content is not None:
        data["content"] = {"content": base64.b64encode(content).decode(),
                           "contentEncoding": "base64"}
    return message(ident, "verifySignature", data)


def openssl_sign(signer, detached):
    out = os.path.join(WORK, "openssl-%s.p7s" % signer)
    command = ["openssl", "cms", "-sign", "-binary", "-in", document, "-signer",
               fixture(signer + ".pem"), "-inkey", fixture(signer + ".key"), "-outform", "DER",
               "-out", out, "-nosmimecap"]
    if not detached:
        command.append("-nodetach")
    run(*command)
    return open(out, "rb").read()


host_attached = open(os.path.join(WORK, "gost256-attached.txt.p7s"), "rb").read()
host_detached = open(os.path.join(WORK, "gost256-detached.txt.sig"), "rb").read()
host512 = open(os.path.join(WORK, "gost512-attached.txt.p7s"), "rb").read()
tampered = bytearray(host_attached)
position = host_attached.find(document_bytes[:40])
tampered[position + 5] ^= 1
broken_signature = bytearray(host_attached)
broken_signature[-20] ^= 0x40  # inside the signature value, before the end marks
checks = {
    "host-attached": (verify("host-attached", host_attached, "attached"), "true"),
    "host-detached": (verify("host-detached", host_detached, "detached",
                             content=document_bytes), "true"),
    "host-512": (verify("host-512", host512, "attached", signer="gost512"), "true"),
    "openssl-gost": (verify("openssl-gost", openssl_sign("gost256", False), "attached"), "true"),
    "openssl-gost-detached": (verify("openssl-gost-detached", openssl_sign("gost256", True),
                                     "detached", content=document_bytes), "true"),
    "openssl-rsa": (verify("openssl-rsa", openssl_sign("rsa", False), "attached",
                           signer="rsa"), "true"),
    "tampered-content": (verify("tampered-content", bytes(tampered), "attached"), "false"),
    "tampered-detached": (verify("tampered-detached", host_detached, "detached",
                                 content=document_bytes + b"x"), "false"),
    "tampered-signature": (verify("tampered-signature", bytes(broken_signature), "attached"),
                           "false"),
    "other-signer": (verify("other-signer", host_attached, "attached", signer="gost512"),
                     "false"),
    "broken": (verify("broken", b"not a CMS at all", "attached"), "false"),
}
bad = {
    "no-type": (message("no-type", "verifySignature", {"signature": {"content": "eA=="}}), 20001),
    "Detached": (verify("Detached", host_detached, "Detached", content=document_bytes), 30009),
    "no-content": (verify("no-content", host_detached, "detached"), 20006),
}
replies = exchange([m for m, _ in checks.values()] + [m for m, _ in bad.values()])
for ident, (_, expected) in checks.items():
    assert replies[ident]["code"] == "0", replies[ident]
    assert replies[ident]["method"]["result"] == expected, (ident, replies[ident])
for ident, (_, code) in bad.items():
    failed(replies[ident], code)
print("verifySignature through the host: ok")


# The DER of the first time-stamp token among a CMS's unsigned attributes.
EXTRACT_TOKEN = r'''
import subprocess, sys
der = open(sys.argv[1], "rb").read()
lines = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", sys.argv[1]],
                       capture_output=True, check=True).stdout.decode().splitlines()
for index, line in enumerate(lines):
    if "id-smime-aa-timeStampToken" in line:
        token = lines[index + 2]  # after the attribute's SET: the token's SEQUENCE
        offset = int(token.split(":")[0])
        header = int(token.split("hl=")[1].split()[0])
        length = int(token.split(" l=")[1].split()[0])
        sys.stdout.buffer.write(der[offset:offset + header + length])
        break
'''


# CAdES-T: a time stamp from tsa_server.py; 404 and 500 from a stand-in; nobody listening.
class Status(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(404 if self.path.startswith("/missing") else 500)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


stand_in = http.server.HTTPServer(("127.0.0.1", 0), Status)
threading.Thread(target=stand_in.serve_forever, daemon=True).start()
closed = socket.socket()
closed.bind(("127.0.0.1", 0))
closed_port = closed.getsockname()[1]  # bound, never listening: the connection is refused
tsa = subprocess.Popen([sys.executable, TSA_SERVER, FIX, "0"], stdout=subprocess.PIPE, env=ENV)
try:
    tsa_port = int(tsa.stdout.readline())

    def stamped(ident, url, kind="attached"):
        return message(ident, "signature", {
            "files": [{"content": inline, "contentEncoding": "base64"}], "type": kind,
            "certificate": certificate("gost256"),
            "timestamp": {"tsaUrl": url, "require": "1"}})

    replies = exchange([
        stamped("tsa", "http://127.0.0.1:%d/tsp" % tsa_port),
        stamped("tsa-detached", "http://127.0.0.1:%d/tsp" % tsa_port, "detached"),
        stamped("404", "http://127.0.0.1:%d/missing" % stand_in.server_port),
        stamped("500", "http://127.0.0.1:%d/broken" % stand_in.server_port),
        stamped("refused", "http://127.0.0.1:%d/tsp" % closed_port),
        stamped("relative", "/tsp"),
    ])
    for ident in ("tsa", "tsa-detached"):
        [signed] = ok(replies[ident])
        der = base64.b64decode(signed["content"])
        if ident == "tsa":
            assert cms_verify(der) == document_bytes
        else:
            cms_verify(der, content=document)
        # The unsigned attribute holds the token: take it out and check it with openssl ts.
        path = os.path.join(WORK, "stamped.p7s")
        with open(path, "wb") as out:
            out.write(der)
        token = run(sys.executable, "-c", EXTRACT_TOKEN, path).stdout
        assert token, "no time-stamp token in the signature"
        token_path = os.path.join(WORK, "token.der")
        with open(token_path, "wb") as out:
            out.write(token)
        text = run("openssl", "ts", "-reply", "-token_in", "-in", token_path, "-token_out",
                   "-text").stdout.decode()
        imprint = text.split("Message data:")[1].split("Serial number")[0]
        digest = "".join(part.split(" - ")[1][:47].replace(" ", "").replace("-", "")
                         for part in imprint.strip().splitlines())
        check = run("openssl", "ts", "-verify", "-token_in", "-in", token_path, "-digest", digest,
                    "-CAfile", fixture("ca.pem"), "-untrusted", fixture("tsa.pem"), check=False)
        assert check.returncode == 0 and b"Verification: OK" in check.stdout, check
    failed(replies["404"], 20015)
    failed(replies["500"], 20014)
    failed(replies["refused"], 20014)
    failed(replies["relative"], 20014)
finally:
    tsa.kill()
    tsa.wait()
    stand_in.shutdown()
    closed.close()
print("time stamps through the host: ok")
