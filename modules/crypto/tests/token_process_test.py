#!/usr/bin/env python3
"""Tokens through the real host on a machine without any CSP: soft-token copies stand in
for the Rutoken and JaCarta libraries, requests are sent by nmh-client, and the listings
must show the tokens (providers included) instead of failing for the missing CSPs.
With the OpenSSL layer's fixture script and time-stamp service, a CAdES-T request is signed
with the token too.
Usage: token_process_test.py BIN_DIR [FIXTURE_SCRIPT TSA_SERVER]"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

import crypto_host
from crypto_host import message

BIN = sys.argv[1]
MAKE_FIXTURES, TSA_SERVER = (sys.argv[2:4] + [None, None])[:2]
WORK = tempfile.mkdtemp()
SOFT_ROOT = os.path.join(WORK, "softtoken")
ENV = dict(os.environ, HOME=os.path.join(WORK, "home"), ORVALEN_SOFTTOKEN_ROOT=SOFT_ROOT)
# Nothing of CryptoAPI set up: the machine has no CSP at all. No display either: the host runs
# headless, so nothing (the ESMART driver question included) waits for a person.
for name in ("ORVALEN_WINCRYPT_ROOT", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    ENV.pop(name, None)
os.makedirs(ENV["HOME"])
SO_PIN, USER_PIN = "87654321", "12345678"


def run(*command, check=True, data=None):
    return subprocess.run(command, env=ENV, check=check, capture_output=True, input=data)


def admin(*arguments, pins=""):
    run(os.path.join(BIN, "softtoken-admin"), *arguments, data=pins.encode())


def vendor_copy(name, variable):
    path = os.path.join(WORK, name)
    shutil.copyfile(os.path.join(BIN, "libplugin_softtoken.so"), path)
    ENV[variable] = path


vendor_copy("librtpkcs11ecp.so", "ORVALEN_RUTOKEN_LIBRARY")
vendor_copy("libjcPKCS11-2.so", "ORVALEN_JACARTA_LIBRARY")
vendor_copy("libisbc_pkcs11_main.so", "ORVALEN_ESMART_LIBRARY")
# The ESMART driver is registered, so that no installation question waits for a person.
ENV["ORVALEN_REGISTRY_ROOT"] = os.path.join(WORK, "registry")
os.makedirs(ENV["ORVALEN_REGISTRY_ROOT"])
crypto_host.register_esmart_driver(ENV["ORVALEN_REGISTRY_ROOT"])
admin("init-token", "--slot", "0", "--model", "Rutoken ECP", "--label", "first",
      "--serial", "0A0B0C01", pins=SO_PIN + "\n" + USER_PIN + "\n")
admin("init-token", "--slot", "1", "--model", "JaCarta GOST 2.0", "--label", "second",
      "--serial", "4455", pins=SO_PIN + "\n" + USER_PIN + "\n")


def exchange(messages):
    return crypto_host.exchange(BIN, WORK, ENV, messages)


def ok(reply):
    assert reply["code"] == "0", reply
    return json.loads(reply["method"]["result"])


replies = exchange([
    message("p1", "providers", ""),
    message("p2", "providers", {"fields": {"token": "true"}}),
    message("p3", "providers", {"fields": {"name": "jacarta"}}),
    message("t1", "tokens", {}),
])

ids = ["JaCarta GOST 2.0 4455", "Rutoken ECP 0A0B0C01"]
listed = ok(replies["p1"])
assert [p["name"] for p in listed] == ids, listed
for provider in listed:
    assert provider["type"] == "0" and provider["token"] == "true", provider
    assert provider["version"].startswith("hardware version: "), provider
assert ok(replies["p2"]) == listed, replies["p2"]
assert [p["name"] for p in ok(replies["p3"])] == ids[:1], replies["p3"]
assert [t["store"] for t in ok(replies["t1"])] == ids, replies["t1"]

# GOST digests made on the token equal openssl's, with the token named and without.
DOCUMENT = "Документ для хэша".encode("utf-8") * 700
hashed = exchange([
    message("h1", "hash", {"file": {"content": base64.b64encode(DOCUMENT).decode(),
                                    "contentEncoding": "base64"},
                           "provider": "Rutoken", "algorithm": "1.2.643.7.1.1.2.2"}),
    message("h2", "hash", {"file": {"content": base64.b64encode(DOCUMENT).decode(),
                                    "contentEncoding": "base64"},
                           "algorithm": "1.2.643.7.1.1.2.3"}),
])
GOST_CONF = os.path.join(WORK, "gost-digest.cnf")
with open(GOST_CONF, "w") as conf:
    conf.write("openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
               "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
               "default_algorithms = ALL\n")
for ident, digest, provider in (("h1", "-md_gost12_256", "Rutoken ECP 0A0B0C01"),
                                ("h2", "-md_gost12_512", None)):
    expected = subprocess.run(["openssl", "dgst", digest, "-r"], input=DOCUMENT,
                              env=dict(ENV, OPENSSL_CONF=GOST_CONF), check=True,
                              capture_output=True).stdout.split()[0].decode().upper()
    answer = ok(hashed[ident])
    assert answer["hash"] == expected, (ident, answer, expected)
    assert answer["provider"] in ids if provider is None else answer["provider"] == provider, answer

# A GOST key and certificate on the Rutoken: with nobody to type the PIN a signature is
# cancelled at once, before any login, and the token keeps all its tries.
OPENSSL_CONF = crypto_host.gost_openssl_conf(WORK)
OSSL = dict(ENV, OPENSSL_CONF=OPENSSL_CONF)
key, pem = os.path.join(WORK, "gost.key"), os.path.join(WORK, "gost.pem")
subprocess.run(["openssl", "genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A",
                "-out", key], env=OSSL, check=True, capture_output=True)
subprocess.run(["openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=Token signer",
                "-md_gost12_256", "-days", "30", "-set_serial", "0x80A0B1",
                "-addext", "keyUsage=critical,digitalSignature", "-out", pem],
               env=OSSL, check=True, capture_output=True)
admin("import-key", "--slot", "0", "--key", key, "--id", "signer", pins=USER_PIN + "\n")
admin("import-cert", "--slot", "0", "--cert", pem, "--id", "signer")
der = subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER"], env=OSSL, check=True,
                     capture_output=True).stdout
before = run(os.path.join(BIN, "softtoken-admin"), "list").stdout
ENV["ORVALEN_SOFTTOKEN_TRACE"] = os.path.join(WORK, "trace")
document = base64.b64encode("Документ на токене\n".encode() * 50).decode()
replies = exchange([message("s1", "signature", {
    "files": [{"id": "a", "content": document, "contentEncoding": "base64"}],
    "certificate": {"content": base64.b64encode(der).decode(), "contentEncoding": "base64"},
    "provider": "Rutoken ECP 0A0B0C01", "type": "detached"})])
signed = replies["s1"]
assert signed["code"] == "20003", signed
trace = open(ENV["ORVALEN_SOFTTOKEN_TRACE"]).read()
assert " C_Login " not in trace, trace
assert run(os.path.join(BIN, "softtoken-admin"), "list").stdout == before



def xml_request(ident, text, xml):
    return message(ident, "signature", {
        "files": [{"id": "a", "content": base64.b64encode(text).decode(),
                   "contentEncoding": "base64"}],
        "certificate": {"content": base64.b64encode(der).decode(), "contentEncoding": "base64"},
        "provider": "Rutoken ECP 0A0B0C01", "type": "xmldsig", "xml": xml})


# XML that does not parse, or a signTo that selects nothing, is refused before any PIN.
XML_DOCUMENT = ('<?xml version="1.0" encoding="windows-1251"?>'
                '<o:order xmlns:o="urn:order"><o:body Id="b">Бумага</o:body><o:meta/>'
                '</o:order>').encode("cp1251")
replies = exchange([
    xml_request("x1", b"<doc><open></doc>", {"type": "gost"}),
    xml_request("x2", XML_DOCUMENT, {"type": "detached",
                                     "elementToSignXPath": "//*[local-name()='body']",
                                     "signToElementXPath": "//nowhere"}),
])
# The signing operation answers an XML error as its own signing failure, with the XML text.
assert replies["x1"]["code"] == "30036", replies["x1"]
assert "DOM" in replies["x1"]["errorMessage"], replies["x1"]
assert replies["x2"]["code"] == "30027", replies["x2"]
trace = open(ENV["ORVALEN_SOFTTOKEN_TRACE"]).read()
assert " C_Login " not in trace and " C_Sign " not in trace, trace

# Verifying a signature with a token provider is not offered and says so.
replies = exchange([message("v1", "verifySignature", {
    "type": "detached", "provider": "Rutoken ECP 0A0B0C01",
    "certificate": {"content": base64.b64encode(der).decode(), "contentEncoding": "base64"},
    "signature": {"content": "MAA=", "contentEncoding": "base64"},
    "content": {"content": document, "contentEncoding": "base64"}}),
    message("v2", "verifySignature", {
        "type": "xmldsig", "provider": "Rutoken ECP 0A0B0C01",
        "signature": {"content": base64.b64encode(XML_DOCUMENT).decode(),
                      "contentEncoding": "base64"}})])
assert replies["v1"]["code"] == "30033", replies["v1"]
assert replies["v2"]["code"] == "30033", replies["v2"]

if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
    print("tokens through the host without a CSP: ok (no Xvfb/xdotool: PIN entry skipped)")
    shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0)

# A person at a virtual display types into the host's PIN dialogs.
xvfb = crypto_host.virtual_display(ENV)


def person(actions):
    """Plays each action list on the next PIN dialog the host shows."""
    return crypto_host.pin_typist(ENV, actions)


def sign_request(ident):
    return message(ident, "signature", {
        "files": [{"id": "a", "content": document, "contentEncoding": "base64"}],
        "certificate": {"content": base64.b64encode(der).decode(), "contentEncoding": "base64"},
        "provider": "Rutoken ECP 0A0B0C01", "type": "detached"})


def tries_left():
    """The user tries left on the Rutoken (slot 0)."""
    listing = run(os.path.join(BIN, "softtoken-admin"), "list").stdout.decode()
    line = [each for each in listing.splitlines() if each.startswith("slot 0:")][0]
    return int(line.split("user tries left ")[1].split("/")[0])


def signed_with_pin(request):
    """The DER signature of a request answered by the right PIN at the dialog."""
    player = person([[USER_PIN, "key:Return"]])
    reply = exchange([request])[request["id"]]
    player.finish()
    result = ok(reply)
    return base64.b64decode(result["signatures"][0]["content"]
                            if isinstance(result, dict) else result[0]["content"])


def cms_verify(signature, detached):
    """openssl cms -verify of a token signature; the content it covers."""
    check, content, out = (os.path.join(WORK, name) for name in ("check.sig", "content.txt",
                                                                 "verified.txt"))
    with open(check, "wb") as sig:
        sig.write(signature)
    with open(content, "wb") as data:
        data.write(base64.b64decode(document))
    command = ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", check,
               "-CAfile", pem, "-out", out]
    if detached:
        command += ["-content", content]
    verified = subprocess.run(command, env=OSSL, capture_output=True)
    assert verified.returncode == 0, verified.stderr.decode(errors="replace")
    with open(out, "rb") as data:
        return data.read()


def time_stamp_token(signature):
    """The time-stamp token in the first signer's unsigned attributes."""
    path = os.path.join(WORK, "stamped.p7s")
    with open(path, "wb") as out:
        out.write(signature)
    lines = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", path], env=OSSL,
                           capture_output=True, check=True).stdout.decode().splitlines()
    for index, line in enumerate(lines):
        if "id-smime-aa-timeStampToken" in line:
            token = lines[index + 2]  # after the attribute's SET: the token's SEQUENCE
            offset = int(token.split(":")[0])
            header = int(token.split("hl=")[1].split()[0])
            length = int(token.split(" l=")[1].split()[0])
            return signature[offset:offset + header + length]
    return b""


try:
    # Escape at the PIN dialog cancels the request.
    player = person([["key:Escape"]])
    escaped = exchange([sign_request("escape")])["escape"]
    assert escaped["code"] == "20003", escaped
    player.finish()

    # A wrong PIN costs one try, also when the dialog is then left.
    full = tries_left()
    player = person([["11112222", "key:Return", "key:Escape"]])
    left = exchange([sign_request("wrong")])["wrong"]
    player.finish()
    assert left["code"] == "20003", left
    assert tries_left() == full - 1, (tries_left(), full)

    # Another wrong PIN, then the right one: it signs and restores the counter.
    player = person([["11112222", "key:Return", "key:ctrl+a", USER_PIN, "key:Return"]])
    reply = exchange([sign_request("signed")])["signed"]
    player.finish()
    result = ok(reply)
    signature = base64.b64decode(result["signatures"][0]["content"]
                                 if isinstance(result, dict) else result[0]["content"])
    check = os.path.join(WORK, "check.sig")
    content = os.path.join(WORK, "content.txt")
    with open(check, "wb") as out:
        out.write(signature)
    with open(content, "wb") as out:
        out.write(base64.b64decode(document))
    verified = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                               check, "-content", content, "-CAfile", pem, "-out", os.devnull],
                              env=OSSL, capture_output=True)
    assert verified.returncode == 0, verified.stderr.decode(errors="replace")
    assert tries_left() == full
    logins = [line for line in open(ENV["ORVALEN_SOFTTOKEN_TRACE"]) if " C_Login " in line]
    assert [line.split("rv=")[-1].strip() for line in logins] == ["0xa0", "0xa0", "0x0"], logins

    # An attached signature carries the document.
    attached = sign_request("attached")
    attached["method"]["data"] = attached["method"]["data"].replace('"detached"', '"attached"')
    assert cms_verify(signed_with_pin(attached), False) == base64.b64decode(document)

    # CAdES-T: the time stamp of the local service, whose root the host trusts.
    if MAKE_FIXTURES and TSA_SERVER:
        fixtures = os.path.join(WORK, "fixtures")
        subprocess.run(["bash", MAKE_FIXTURES, fixtures], check=True, stdout=subprocess.DEVNULL)
        ENV["SSL_CERT_FILE"] = os.path.join(fixtures, "ca.pem")
        tsa = subprocess.Popen([sys.executable, TSA_SERVER, fixtures, "0"],
                               stdout=subprocess.PIPE,
                               env=dict(ENV, OPENSSL_CONF=os.path.join(fixtures, "openssl.cnf")))
        try:
            port = int(tsa.stdout.readline())
            stamped = sign_request("cades-t")
            data = json.loads(stamped["method"]["data"])
            data["timestamp"] = {"tsaUrl": "http://127.0.0.1:%d/tsp" % port, "require": "1"}
            stamped["method"]["data"] = json.dumps(data)
            signature = signed_with_pin(stamped)
        finally:
            tsa.kill()
            tsa.wait()
        cms_verify(signature, True)
        token = time_stamp_token(signature)
        assert token, "no time-stamp token in the signature"
        token_path = os.path.join(WORK, "token.der")
        with open(token_path, "wb") as out:
            out.write(token)
        text = subprocess.run(["openssl", "ts", "-reply", "-token_in", "-in", token_path,
                               "-token_out", "-text"], env=OSSL, capture_output=True,
                              check=True).stdout.decode()
        imprint = text.split("Message data:")[1].split("Serial number")[0]
        digest = "".join(part.split(" - ")[1][:47].replace(" ", "").replace("-", "")
                         for part in imprint.strip().splitlines())
        check = subprocess.run(["openssl", "ts", "-verify", "-token_in", "-in", token_path,
                                "-digest", digest, "-CAfile", os.path.join(fixtures, "ca.pem"),
                                "-untrusted", os.path.join(fixtures, "tsa.pem")],
                               env=OSSL, capture_output=True)
        assert check.returncode == 0 and b"Verification: OK" in check.stdout, check
        print("token CAdES-T through the host: ok")

    # An XML signature made on the token: UTF-8 out of a Windows-1251 document, checked by
    # lxml and openssl apart from the host.
    player = person([[USER_PIN, "key:Return"]])
    reply = exchange([xml_request("xml", XML_DOCUMENT, {"type": "gost"})])["xml"]
    player.finish()
    result = ok(reply)
    made = base64.b64decode(result["signatures"][0]["content"]
                            if isinstance(result, dict) else result[0]["content"])
    assert made.lower().startswith(b"<?xml version=\"1.0\" encoding=\"utf-8\""), made
    assert "Бумага".encode() in made, made
    signed_xml = os.path.join(WORK, "signed.xml")
    with open(signed_xml, "wb") as out:
        out.write(made)
    checker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "libs",
                           "xml", "xml_dsign", "tests", "check_xmldsig.py")
    checked = subprocess.run(["/usr/bin/python3", checker, signed_xml], env=OSSL,
                             capture_output=True)
    assert checked.returncode == 0, (checked.stdout, checked.stderr)
finally:
    xvfb.terminate()
    xvfb.wait()
print("tokens through the host without a CSP: ok")
shutil.rmtree(WORK, ignore_errors=True)
