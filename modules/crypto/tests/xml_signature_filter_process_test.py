#!/usr/bin/python3
"""The XPath filter not(ancestor-or-self::P:Signature), the older spelling of the enveloped
transform, in XML signatures made outside the host (openssl with the GOST engine, xmllint) by
GOST R 34.10-2001, 2012-256 and 2012-512 signers, verified through the real host: with the
prefix of the XPath element's own declaration or the signature's, followed by exclusive or by
the implied inclusive canonicalisation, and in a document whose second signature the filter
leaves out as well. Other XPath expressions and XSLT are refused, each with its log line.
Usage: xml_signature_filter_process_test.py BIN_DIR FIXTURE_SCRIPT"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crypto_host import Host, exchange, inline, message, ok  # noqa: E402
from outside_xml_signer import (DS, ENVELOPED, EXCLUSIVE, XPATH, XSLT,  # noqa: E402
                                OutsideSigner, add_gost2001_provider, changed, transform, xpath)

BIN, MAKE_FIXTURES = sys.argv[1:3]
host = Host(BIN, MAKE_FIXTURES)
add_gost2001_provider(host)
outside = OutsideSigner(host)

# The signatures go where {S0} and {S1} stand; white space between the elements is content.
DOCUMENT = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<r:Report xmlns:r="urn:example:report" xmlns:x="urn:example:other">\n'
            '  <r:Item n="1">Сумма 1000</r:Item>\n  {S1}\n'
            '  <r:Item n="2"><x:Note>Примечание</x:Note></r:Item>\n{S0}</r:Report>')
ONE = DOCUMENT.replace("{S1}", "")
OWN_PREFIX = xpath("not(ancestor-or-self::dsig:Signature)", ' xmlns:dsig="%s"' % DS)
SIGNATURE_PREFIX = xpath("not(ancestor-or-self::ds:Signature)")

ca = outside.party("Filter CA", "rsa", ca=True)
signers = {a: outside.party("Filter signer " + a, a, issuer=ca)
           for a in ("gost2001", "gost2012_256", "gost2012_512")}


def signed(template, *specs):
    return outside.sign(template, [dict(spec, certificates=[spec["who"]]) for spec in specs])


def verify(ident, document):
    return message(ident, "verifySignature", {"type": "xmldsig", "signature": inline(document)})


forms = {
    # The vectors' form: enveloped, the filter, exclusive canonicalisation.
    "own-prefix": ([transform(ENVELOPED), OWN_PREFIX, transform(EXCLUSIVE)], True),
    # The signature's prefix, and the canonical form the node set implies (inclusive 1.0).
    "signature-prefix": ([transform(ENVELOPED), SIGNATURE_PREFIX], False),
    "filter-alone": ([OWN_PREFIX, transform(EXCLUSIVE)], True),
    "filter-first": ([SIGNATURE_PREFIX, transform(ENVELOPED), transform(EXCLUSIVE)], True),
}
checks = []
for algorithm, who in signers.items():
    for form, (transforms, exclusive) in forms.items():
        ident = "%s-%s" % (algorithm, form)
        document = signed(ONE, {"who": who, "transforms": transforms, "exclusive": exclusive})
        checks += [(verify(ident, document), "true"),
                   (verify(ident + "-changed", changed(document, "1000", "1001")), "false"),
                   (verify(ident + "-note-changed",
                           changed(document, "Примечание", "Примечания")), "false")]
    # A second signature inside the content, of another signer: each filter leaves both out.
    other = signers["gost2012_512" if algorithm != "gost2012_512" else "gost2012_256"]
    both = signed(DOCUMENT,
                  {"who": who, "transforms": forms["own-prefix"][0]},
                  {"who": other, "transforms": forms["signature-prefix"][0], "exclusive": False})
    checks += [(verify(algorithm + "-second-signature", both), "true"),
               (verify(algorithm + "-second-signature-changed", changed(both, "1000", "1001")),
                "false")]

# The enveloped transform alone leaves only its own signature out: a second signature in the
# content is digested with the document, so a filter-made digest does not fit it.
who = signers["gost2012_256"]
plain_over_two = signed(DOCUMENT,
                        {"who": who, "transforms": [transform(ENVELOPED), transform(EXCLUSIVE)]},
                        {"who": who, "transforms": forms["own-prefix"][0]})
checks.append((verify("enveloped-beside-second", plain_over_two), "false"))
# A filtered signature in the content, then an enveloped one over the document that holds it:
# the filter's signature is checked first and must leave every signature back at its place.
first_stage = outside.sign(DOCUMENT.replace("{S0}", "{LATER}").replace("{S1}", "{S0}"),
                           [{"who": who, "transforms": forms["own-prefix"][0],
                             "certificates": [who]}], kept=("LATER",))
filter_then_enveloped = outside.sign(
    first_stage.decode().replace("{LATER}", "{S0}"),
    [{"who": signers["gost2012_512"], "certificates": [signers["gost2012_512"]],
      "transforms": [transform(ENVELOPED), transform(EXCLUSIVE)]}])
checks += [(verify("filter-then-enveloped", filter_then_enveloped), "true"),
           (verify("filter-then-enveloped-changed",
                   changed(filter_then_enveloped, "1000", "1001")), "false")]

# A reference to an element by its Id that holds a signature: the filter leaves that one out.
BODY = ('<r:Body xmlns:r="urn:example:report" Id="body"><r:Item n="1">Сумма 1000</r:Item>'
        '{S1}</r:Body>')
BY_ID = ('<?xml version="1.0" encoding="UTF-8"?>\n<r:Envelope xmlns:r="urn:example:report">'
         + BODY + '{S0}</r:Envelope>')
by_id = signed(BY_ID, {"who": who, "uri": "#body", "part": BODY,
                       "transforms": [OWN_PREFIX, transform(EXCLUSIVE)]},
               {"who": signers["gost2001"], "transforms": forms["own-prefix"][0]})
checks += [(verify("by-id", by_id), "true"),
           (verify("by-id-changed", changed(by_id, "1000", "1001")), "false")]

replies, log = exchange(BIN, host.work, host.env, [m for m, _ in checks], with_log=True)
for request, expected in checks:
    assert ok(replies[request["id"]]) == expected, (request["id"], expected,
                                                    replies[request["id"]])
assert "is not accepted" not in log, log
print("the enveloped XPath filter through the host: ok (%d requests)" % len(checks))

# Refused transforms: each signature is otherwise genuine (its digest is of the document
# without it, which is what each of these expressions would give), so only the refusal makes
# it "false"; each host's log names the transform.
STYLESHEET = ('<xsl:stylesheet xmlns:xsl="http://www.w3.org/1999/XSL/Transform" version="1.0">'
              '<xsl:template match="/"><xsl:copy-of select="."/></xsl:template>'
              '</xsl:stylesheet>')
refused = {
    "true": ([transform(ENVELOPED), xpath("true()"), transform(EXCLUSIVE)], XPATH),
    "other-element": ([transform(ENVELOPED), xpath("not(ancestor-or-self::x:Other)",
                                                   ' xmlns:x="urn:example:other"'),
                       transform(EXCLUSIVE)], XPATH),
    "other-namespace": ([transform(ENVELOPED),
                         xpath("not(ancestor-or-self::dsig:Signature)",
                               ' xmlns:dsig="urn:example:not-signatures"'),
                         transform(EXCLUSIVE)], XPATH),
    "white-space": ([transform(ENVELOPED), xpath("not(ancestor-or-self::ds:Signature) "),
                     transform(EXCLUSIVE)], XPATH),
    "no-prefix": ([transform(ENVELOPED), xpath("not(ancestor-or-self::Signature)"),
                   transform(EXCLUSIVE)], XPATH),
    "after-canonical-form": ([transform(EXCLUSIVE), OWN_PREFIX], XPATH),
    "xslt": ([transform(ENVELOPED), transform(XSLT, STYLESHEET), transform(EXCLUSIVE)], XSLT),
}
for name, (transforms, uri) in refused.items():
    document = signed(ONE, {"who": signers["gost2012_256"], "transforms": transforms})
    replies, log = exchange(BIN, host.work, host.env, [verify(name, document)], with_log=True)
    assert ok(replies[name]) == "false", (name, replies[name])
    line = 'validation error: the transform "%s" is not accepted' % uri
    assert line in log, (name, log)
print("other XPath expressions and XSLT refused, each named in the log: ok")
