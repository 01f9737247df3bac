#!/usr/bin/python3
"""XML signatures whose X509Data holds the signer's chain in any order, made outside the host
(openssl with the GOST engine, xmllint) by GOST R 34.10-2001, 2012-256 and 2012-512 signers
under two RSA CAs, none of them in a store, verified through the real host: the signer is the
request's certificate when the X509Data holds it, else the one its X509IssuerSerial or X509SKI
names, else the end of the chain, else the first. Lists of 50 certificates, repeated
certificates and certificates that issue each other answer verdicts.
Usage: xml_signer_chain_process_test.py BIN_DIR FIXTURE_SCRIPT"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crypto_host import Host, inline, message, ok  # noqa: E402
from outside_xml_signer import (DS, ENVELOPED, EXCLUSIVE, OutsideSigner,  # noqa: E402
                                add_gost2001_provider, changed, transform, xpath)

BIN, MAKE_FIXTURES = sys.argv[1:3]
host = Host(BIN, MAKE_FIXTURES)
add_gost2001_provider(host)
outside = OutsideSigner(host)

DOCUMENT = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<p:Payment xmlns:p="urn:example:payment"><p:Amount>1000</p:Amount>'
            '<p:Payee>Agency</p:Payee>{S0}</p:Payment>')
ENVELOPED_EXCLUSIVE = [transform(ENVELOPED), transform(EXCLUSIVE)]
FILTER = xpath("not(ancestor-or-self::dsig:Signature)", ' xmlns:dsig="%s"' % DS)

root = outside.party("Outside Root CA", "rsa", ca=True)
second = outside.party("Outside Second CA", "rsa", issuer=root, ca=True)


def signed(who, certificates, names=""):
    return outside.sign(DOCUMENT, [{"who": who, "transforms": ENVELOPED_EXCLUSIVE,
                                    "certificates": certificates, "names": names}])


def verify(ident, document, named=None):
    data = {"type": "xmldsig", "signature": inline(document)}
    if named is not None:
        data["certificate"] = inline(named["der"])
    return message(ident, "verifySignature", data)


checks = []
for algorithm in ("gost2001", "gost2012_256", "gost2012_512"):
    signer = outside.party("Signer " + algorithm, algorithm, issuer=second)
    orders = {
        "signer-only": [signer],
        "signer-last": [root, second, signer],
        "signer-between": [root, signer, second],
        "signer-first": [signer, second, root],
    }
    for order, certificates in orders.items():
        document = signed(signer, certificates)
        ident = "%s-%s" % (algorithm, order)
        checks += [
            (verify(ident, document), "true"),
            (verify(ident + "-named", document, signer), "true"),
            (verify(ident + "-changed", changed(document, "1000", "1001")), "false"),
            (verify(ident + "-changed-named", changed(document, "1000", "1001"), signer),
             "false"),
        ]
    # The chain before the signer together with the older spelling of the enveloped transform.
    filtered = outside.sign(DOCUMENT, [{"who": signer, "certificates": [root, second, signer],
                                        "exclusive": False,
                                        "transforms": [transform(ENVELOPED), FILTER]}])
    checks += [(verify(algorithm + "-filtered", filtered), "true"),
               (verify(algorithm + "-filtered-named", filtered, signer), "true"),
               (verify(algorithm + "-filtered-changed", changed(filtered, "Agency", "Agent")),
                "false")]
    # The request names a CA of the X509Data: the signature is judged as that CA's.
    checks.append((verify(algorithm + "-root-named", signed(signer, [root, second, signer]),
                          second), "false"))

# Two certificates that issued nothing here: the X509IssuerSerial or X509SKI, or the request,
# tells which one signed; without any of them the first is taken.
signer = outside.party("Named signer", "gost2012_256", issuer=second)
other = outside.party("Other party", "gost2012_256", issuer=second)
pair = [other, signer]
checks += [
    (verify("pair", signed(signer, pair)), "false"),
    (verify("pair-named", signed(signer, pair), signer), "true"),
    (verify("pair-issuer-serial", signed(signer, pair, outside.issuer_serial(signer))), "true"),
    (verify("pair-ski", signed(signer, pair, outside.ski(signer))), "true"),
    (verify("pair-ski-other", signed(signer, pair, outside.ski(other))), "false"),
    (verify("pair-ski-changed",
            changed(signed(signer, pair, outside.ski(signer)), "1000", "1001")), "false"),
    # The names point at two different certificates: they decide nothing.
    (verify("pair-names-disagree",
            signed(signer, pair, outside.ski(signer) + outside.issuer_serial(other))), "false"),
]

# Bad input. 50 certificates: 47 other parties of the second CA, the CAs and the signer last.
many = [outside.certificate("Party %d" % i, other["key"], "gost2012_256", issuer=second)
        for i in range(47)]
fifty = many + [root, second, signer]
assert len(fifty) == 50
checks += [
    (verify("fifty", signed(signer, fifty)), "false"),
    (verify("fifty-named", signed(signer, fifty), signer), "true"),
    (verify("fifty-ski", signed(signer, fifty, outside.ski(signer))), "true"),
    # The same certificate twice.
    (verify("twice", signed(signer, [signer, signer])), "true"),
    (verify("twice-chain", signed(signer, [second, signer, second, signer])), "true"),
    (verify("twice-named", signed(signer, [signer, signer]), signer), "true"),
]
# Two certificates that issue each other: neither ends the chain, so the first is taken.
first_key = outside.key("Circle A", "gost2012_256")
second_key = outside.key("Circle B", "gost2012_256")
alone_a = outside.certificate("Circle A", first_key, "gost2012_256")
alone_b = outside.certificate("Circle B", second_key, "gost2012_256")
circle_a = outside.certificate("Circle A", first_key, "gost2012_256", issuer=alone_b)
circle_b = outside.certificate("Circle B", second_key, "gost2012_256", issuer=alone_a)
checks += [
    (verify("circle", signed(circle_a, [circle_a, circle_b])), "true"),
    (verify("circle-reversed", signed(circle_a, [circle_b, circle_a])), "false"),
    (verify("circle-reversed-named", signed(circle_a, [circle_b, circle_a]), circle_a), "true"),
    (verify("circle-and-signer", signed(signer, [circle_a, circle_b, signer])), "true"),
]

replies = host.exchange([m for m, _ in checks])
for request, expected in checks:
    assert ok(replies[request["id"]]) == expected, (request["id"], expected,
                                                    replies[request["id"]])
print("X509Data in any order through the host: ok (%d requests)" % len(checks))
