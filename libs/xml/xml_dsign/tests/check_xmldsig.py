#!/usr/bin/python3
"""An XML signature checker apart from the library: lxml dereferences, transforms and
canonicalises, the openssl command (with the GOST engine named by OPENSSL_CONF) digests and
checks the signature value with the public key of the KeyInfo certificate.

Usage: check_xmldsig.py FILE. Prints one line per ds:Signature; exit status 0 when every
signature holds, 1 when one fails, 2 for a document or algorithm it cannot check."""

import base64
import copy
import os
import subprocess
import sys
import tempfile

from lxml import etree

DS = "http://www.w3.org/2000/09/xmldsig#"
NS = {"ds": DS}

ENVELOPED = DS + "enveloped-signature"
C14N10 = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
C14N11 = "http://www.w3.org/2006/12/xml-c14n11"
EXCLUSIVE = "http://www.w3.org/2001/10/xml-exc-c14n#"
CANONICAL = {C14N10: False, C14N11: False, EXCLUSIVE: True}

CP = "urn:ietf:params:xml:ns:cpxmlsec:algorithms:"
MORE = "http://www.w3.org/2001/04/xmldsig-more#"
DIGESTS = {
    CP + "gostr34112012-256": "-md_gost12_256",
    CP + "gostr34112012-512": "-md_gost12_512",
    CP + "gostr3411": "-md_gost94",
    MORE + "gostr3411": "-md_gost94",
}
SIGNATURES = {
    CP + "gostr34102012-gostr34112012-256": "-md_gost12_256",
    CP + "gostr34102012-gostr34112012-512": "-md_gost12_512",
    CP + "gostr34102001-gostr3411": "-md_gost94",
    MORE + "gostr34102001-gostr3411": "-md_gost94",
}


class Unsupported(Exception):
    pass


class Invalid(Exception):
    pass


def openssl(arguments, data=b""):
    return subprocess.run(["openssl"] + arguments, input=data, capture_output=True)


def digest(option, data):
    done = openssl(["dgst", option, "-binary"], data)
    if done.returncode != 0:
        raise Unsupported("openssl dgst: " + done.stderr.decode(errors="replace"))
    return done.stdout


def bare(text):
    return "".join((text or "").split())


def canonical(node, algorithm):
    if algorithm not in CANONICAL:
        raise Unsupported("canonicalisation " + str(algorithm))
    # lxml has no Canonical XML 1.1; for documents without xml:id/xml:base inheritance it
    # equals 1.0.
    return etree.tostring(node, method="c14n", exclusive=CANONICAL[algorithm],
                          with_comments=False)


def by_id(tree, value):
    found = [element for element in tree.iter(etree.Element)
             for name, attribute in element.attrib.items()
             if etree.QName(name).localname in ("Id", "id", "ID") and attribute == value]
    if len(found) != 1:
        raise Invalid("%d elements carry Id %r" % (len(found), value))
    return found[0]


def dereference(tree, signature, reference):
    """The octets a Reference covers, after its transforms."""
    uri = reference.get("URI")
    if uri is None or not (uri == "" or uri.startswith("#")):
        raise Invalid("reference outside the document: %r" % uri)
    work = copy.deepcopy(tree)
    work_signature = list(work.iter())[list(tree.iter()).index(signature)]
    target = work.getroot() if uri == "" else by_id(work, uri[1:])
    whole = uri == ""
    algorithms = [t.get("Algorithm") for t in reference.findall("ds:Transforms/ds:Transform", NS)]
    octets = None
    for algorithm in algorithms:
        if octets is not None:
            raise Unsupported("transform after canonicalisation")
        if algorithm == ENVELOPED:
            parent = work_signature.getparent()
            if parent is not None:
                previous = work_signature.getprevious()
                if work_signature.tail:
                    if previous is not None:
                        previous.tail = (previous.tail or "") + work_signature.tail
                    else:
                        parent.text = (parent.text or "") + work_signature.tail
                parent.remove(work_signature)
        elif algorithm in CANONICAL:
            octets = canonical(work if whole else target, algorithm)
        else:
            raise Unsupported("transform " + str(algorithm))
    if octets is None:
        octets = canonical(work if whole else target, C14N10)
    return octets


def check(tree, signature):
    signed_info = signature.find("ds:SignedInfo", NS)
    if signed_info is None:
        raise Invalid("no SignedInfo")
    for reference in signed_info.findall("ds:Reference", NS):
        method = reference.find("ds:DigestMethod", NS).get("Algorithm")
        if method not in DIGESTS:
            raise Unsupported("digest " + str(method))
        value = base64.b64decode(bare(reference.findtext("ds:DigestValue", namespaces=NS)))
        if digest(DIGESTS[method], dereference(tree, signature, reference)) != value:
            raise Invalid("digest of reference %r differs" % reference.get("URI"))
    c14n = signed_info.find("ds:CanonicalizationMethod", NS).get("Algorithm")
    method = signed_info.find("ds:SignatureMethod", NS).get("Algorithm")
    if method not in SIGNATURES:
        raise Unsupported("signature method " + str(method))
    certificate = signature.findtext("ds:KeyInfo/ds:X509Data/ds:X509Certificate", namespaces=NS)
    if certificate is None:
        raise Unsupported("no certificate in KeyInfo")
    with tempfile.TemporaryDirectory() as folder:
        paths = {name: os.path.join(folder, name) for name in ("cert", "key", "sig", "data")}
        with open(paths["cert"], "wb") as out:
            out.write(base64.b64decode(bare(certificate)))
        done = openssl(["x509", "-inform", "DER", "-in", paths["cert"], "-pubkey", "-noout",
                        "-out", paths["key"]])
        if done.returncode != 0:
            raise Invalid("unreadable certificate")
        value = base64.b64decode(bare(signature.findtext("ds:SignatureValue", namespaces=NS)))
        with open(paths["sig"], "wb") as out:
            out.write(value)
        with open(paths["data"], "wb") as out:
            out.write(canonical(signed_info, c14n))
        done = openssl(["dgst", SIGNATURES[method], "-verify", paths["key"], "-signature",
                        paths["sig"], paths["data"]])
        if done.returncode != 0:
            raise Invalid("signature value does not verify")


def main(path):
    parser = etree.XMLParser(resolve_entities=False, no_network=True, remove_blank_text=False)
    tree = etree.parse(path, parser)
    signatures = tree.xpath("//ds:Signature", namespaces=NS)
    if not signatures:
        print("no signature")
        return 2
    status = 0
    for number, signature in enumerate(signatures):
        try:
            check(tree, signature)
            print("%d: valid" % number)
        except Invalid as failure:
            print("%d: invalid: %s" % (number, failure))
            status = max(status, 1)
        except Unsupported as failure:
            print("%d: unsupported: %s" % (number, failure))
            status = 2
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
