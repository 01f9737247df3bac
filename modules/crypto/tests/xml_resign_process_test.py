#!/usr/bin/python3
"""XAdES-T of a document that already holds a signature, through the real host: a XAdES and a
XAdES-T document are signed again with a time stamp, by another key of the CryptoAPI stand-in
and by a soft-token key whose PIN is typed into the host's dialog on a virtual display. The
new token must pass `openssl ts -verify` over the new SignatureValue; the earlier signature,
its own token included, keeps its canonical form and its token still passes the check.
Usage: xml_resign_process_test.py BIN_DIR FIXTURE_SCRIPT TSA_SERVER"""
import base64
import json
import os
import shutil
import subprocess
import sys

from lxml import etree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crypto_host  # noqa: E402
from crypto_host import Host, inline, message, ok  # noqa: E402

BIN, MAKE_FIXTURES, TSA_SERVER = sys.argv[1:4]
host = Host(BIN, MAKE_FIXTURES)
NS = {"ds": "http://www.w3.org/2000/09/xmldsig#", "xades": "http://uri.etsi.org/01903/v1.3.2#"}
ORDER = ('<?xml version="1.0" encoding="UTF-8"?>\n'
         '<o:order xmlns:o="urn:order"><o:item n="1">Бумага</o:item><o:meta/></o:order>').encode()
XADES = {"type": "xades"}


def signed_content(reply):
    result = json.loads(ok(reply))
    made = result["signatures"][0] if isinstance(result, dict) else result[0]
    return base64.b64decode(made["content"])


def signatures(document):
    return etree.fromstring(document).findall(".//ds:Signature", NS)


def exclusive(element):
    return etree.tostring(element, method="c14n", exclusive=True, with_comments=False)


def token_of(signature):
    text = signature.findtext(".//xades:EncapsulatedTimeStamp", namespaces=NS)
    assert text and text.strip(), exclusive(signature)
    return base64.b64decode(text)


def check_token(signature, label):
    """The signature's time-stamp token covers its exclusive canonical SignatureValue."""
    token, data = host.path(label + ".tst"), host.path(label + ".value")
    with open(token, "wb") as out:
        out.write(token_of(signature))
    with open(data, "wb") as out:
        out.write(exclusive(signature.find("ds:SignatureValue", NS)))
    check = host.run("openssl", "ts", "-verify", "-token_in", "-in", token, "-data", data,
                     "-CAfile", host.fixture("ca.pem"), "-untrusted", host.fixture("tsa.pem"),
                     check=False)
    assert check.returncode == 0 and b"Verification: OK" in check.stdout, (label, check)


def check_resigned(before, after, label):
    """`after` is `before` signed again with a time stamp: the earlier signature as it was
    (with its token, when it had one, still valid), the new one stamped over its own value."""
    [first] = signatures(before)
    kept, added = signatures(after)
    assert exclusive(kept) == exclusive(first), label
    assert exclusive(kept.find("ds:SignatureValue", NS)) != exclusive(
        added.find("ds:SignatureValue", NS)), label
    if first.find(".//xades:EncapsulatedTimeStamp", NS) is not None:
        check_token(kept, label + "-first")
        assert token_of(kept) != token_of(added), label
    check_token(added, label + "-second")


def sign(ident, document, signer, url=None):
    data = {"files": [inline(document)], "certificate": host.certificate(signer),
            "type": "xmldsig", "xml": XADES}
    if url:
        data["timestamp"] = {"require": "1", "tsaUrl": url}
    return message(ident, "signature", data)


tsa = subprocess.Popen([sys.executable, TSA_SERVER, host.fixtures, "0"], stdout=subprocess.PIPE,
                       env=host.env)
try:
    url = "http://127.0.0.1:%d/tsp" % int(tsa.stdout.readline())
    # The documents signed first, by the 2012-256 container: XAdES and XAdES-T.
    replies = host.exchange([sign("xades", ORDER, "gost256"),
                             sign("xades-t", ORDER, "gost256", url)])
    first = {name: signed_content(replies[name]) for name in ("xades", "xades-t")}
    assert signatures(first["xades"])[0].find(".//xades:EncapsulatedTimeStamp", NS) is None
    check_token(signatures(first["xades-t"])[0], "alone")

    # Signed again, with a time stamp, by the 2012-512 container.
    replies = host.exchange([sign("again-" + name, document, "gost512", url)
                             for name, document in first.items()])
    for name, document in first.items():
        check_resigned(document, signed_content(replies["again-" + name]), "cryptoapi-" + name)
    print("xades-t over a signed document through CryptoAPI: ok")

    # The same with a key on a soft token, in a host that sees no CSP.
    work = host.path("token")
    # The trace shows the person's login to the token.
    env = dict(host.env, ORVALEN_SOFTTOKEN_ROOT=os.path.join(work, "softtoken"),
               ORVALEN_SOFTTOKEN_TRACE=os.path.join(work, "trace"),
               ORVALEN_WINCRYPT_ROOT=os.path.join(work, "wincrypt"),
               ORVALEN_REGISTRY_ROOT=os.path.join(work, "registry"),
               HOME=os.path.join(work, "home"))
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "OPENSSL_CONF"):
        env.pop(name, None)
    for folder in ("HOME", "ORVALEN_WINCRYPT_ROOT", "ORVALEN_REGISTRY_ROOT"):
        os.makedirs(env[folder])
    crypto_host.register_esmart_driver(env["ORVALEN_REGISTRY_ROOT"])
    rutoken = os.path.join(work, "librtpkcs11ecp.so")
    shutil.copyfile(os.path.join(BIN, "libplugin_softtoken.so"), rutoken)
    env["ORVALEN_RUTOKEN_LIBRARY"] = rutoken
    so_pin, user_pin = "87654321", "12345678"
    token_admin = os.path.join(BIN, "softtoken-admin")
    subprocess.run([token_admin, "init-token", "--slot", "0", "--model", "Rutoken ECP",
                    "--label", "signer", "--serial", "0A0B0C01"], env=env, check=True,
                   capture_output=True, input=(so_pin + "\n" + user_pin + "\n").encode())
    key, pem = host.path("token.key"), host.path("token.pem")
    host.run("openssl", "genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A",
             "-out", key)
    host.run("openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=Token signer",
             "-md_gost12_256", "-days", "30", "-config", host.fixture("req.cnf"),
             "-addext", "keyUsage=critical,digitalSignature", "-out", pem)
    subprocess.run([token_admin, "import-key", "--slot", "0", "--key", key, "--id", "signer"],
                   env=env, check=True, capture_output=True, input=(user_pin + "\n").encode())
    subprocess.run([token_admin, "import-cert", "--slot", "0", "--cert", pem, "--id", "signer"],
                   env=env, check=True, capture_output=True)
    der = host.run("openssl", "x509", "-in", pem, "-outform", "DER").stdout

    xvfb = crypto_host.virtual_display(env)
    if xvfb is None:
        print("xades-t over a signed document on a token: skipped (no Xvfb/xdotool)")
        sys.exit(0)
    try:
        for name, document in first.items():
            request = message("token-" + name, "signature", {
                "files": [inline(document)], "provider": "Rutoken ECP 0A0B0C01",
                "certificate": {"content": base64.b64encode(der).decode(),
                                "contentEncoding": "base64"},
                "type": "xmldsig", "xml": XADES,
                "timestamp": {"require": "1", "tsaUrl": url}})
            # One host per request: each one asks for the PIN.
            person = crypto_host.pin_typist(env, [[user_pin, "key:Return"]])
            reply = crypto_host.exchange(BIN, work, env, [request])[request["id"]]
            person.finish()
            check_resigned(document, signed_content(reply), "token-" + name)
    finally:
        xvfb.terminate()
        xvfb.wait()
    print("xades-t over a signed document on a token: ok")
finally:
    tsa.kill()
    tsa.wait()
shutil.rmtree(host.work, ignore_errors=True)
