"""XML signatures made outside the host: certificates and keys by openssl with the GOST
engine (RSA CAs, GOST R 34.10-2001 and 2012 signers), canonical forms by xmllint, digests and
signature values by openssl dgst, each value checked with openssl dgst -verify before it is
used. The documents are written as text, so every byte a test changes is the test's own."""
import base64
import os
import re

DS = "http://www.w3.org/2000/09/xmldsig#"
ENVELOPED = DS + "enveloped-signature"
EXCLUSIVE = "http://www.w3.org/2001/10/xml-exc-c14n#"
XPATH = "http://www.w3.org/TR/1999/REC-xpath-19991116"
XSLT = "http://www.w3.org/TR/1999/REC-xslt-19991116"
MORE = "http://www.w3.org/2001/04/xmldsig-more#"
CP = "urn:ietf:params:xml:ns:cpxmlsec:algorithms:"
GOST2001_PROVIDER = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"

# Key algorithm: (openssl digest option, SignatureMethod, DigestMethod).
ALGORITHMS = {
    "gost2001": ("-md_gost94", MORE + "gostr34102001-gostr3411", MORE + "gostr3411"),
    "gost2012_256": ("-md_gost12_256", CP + "gostr34102012-gostr34112012-256",
                     CP + "gostr34112012-256"),
    "gost2012_512": ("-md_gost12_512", CP + "gostr34102012-gostr34112012-512",
                     CP + "gostr34112012-512"),
}


def transform(algorithm, content=""):
    return '<ds:Transform Algorithm="%s">%s</ds:Transform>' % (algorithm, content)


def xpath(expression, declarations=""):
    """An XPath transform with that expression; declarations go on its XPath element."""
    return transform(XPATH, "<ds:XPath%s>%s</ds:XPath>" % (declarations, expression))


class OutsideSigner:
    """Makes keys, certificates and signed documents in the host's work folder with the
    host's environment (its openssl.cnf loads the GOST engine)."""

    def __init__(self, host):
        self.host = host
        self.serial = 100

    def path(self, name):
        return self.host.path(name)

    def openssl(self, *arguments, data=None):
        return self.host.run("openssl", *arguments, data=data).stdout

    def canonical(self, text, exclusive=True):
        """xmllint's canonical form of the document text (exclusive or inclusive 1.0)."""
        source = self.path("canonical-input.xml")
        with open(source, "wb") as out:
            out.write(text)
        return self.host.run("xmllint", "--exc-c14n" if exclusive else "--c14n",
                             source).stdout

    def key(self, name, algorithm):
        path = self.path(name.replace(" ", "-") + ".key")
        if algorithm == "rsa":
            self.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                         "-out", path)
        else:
            self.openssl("genpkey", "-algorithm", algorithm, "-pkeyopt", "paramset:A",
                         "-out", path)
        return path

    def certificate(self, name, key, algorithm, issuer=None, ca=False):
        """A certificate of CN name for the key, issued by issuer (self-signed without);
        every certificate carries a subject key identifier and a serial of its own, which
        also names its files."""
        self.serial += 1
        name_file = "certificate-%d" % self.serial
        extensions = self.path(name_file + ".ext")
        with open(extensions, "w", encoding="utf-8") as out:
            if ca:
                out.write("basicConstraints = critical, CA:TRUE\n"
                          "keyUsage = critical, keyCertSign, cRLSign\n")
            else:
                out.write("basicConstraints = CA:FALSE\n"
                          "keyUsage = critical, digitalSignature\n")
            out.write("subjectKeyIdentifier = hash\n")
        request = self.path(name_file + ".csr")
        self.openssl("req", "-new", "-key", key, "-subj", "/CN=" + name, "-config",
                     self.host.fixture("req.cnf"), "-out", request)
        pem = self.path(name_file + ".pem")
        signer = (["-CA", issuer["pem"], "-CAkey", issuer["key"]] if issuer
                  else ["-signkey", key])
        self.openssl("x509", "-req", "-in", request, *signer, "-set_serial", str(self.serial),
                     "-days", "30", "-extfile", extensions, "-out", pem)
        der = self.openssl("x509", "-in", pem, "-outform", "DER")
        return {"name": name, "key": key, "pem": pem, "der": der, "algorithm": algorithm,
                "serial": self.serial}

    def party(self, name, algorithm, issuer=None, ca=False):
        return self.certificate(name, self.key(name, algorithm), algorithm, issuer, ca)

    def issuer_serial(self, who):
        """The X509IssuerSerial item that names the certificate."""
        issuer = self.openssl("x509", "-in", who["pem"], "-noout", "-issuer", "-nameopt",
                              "RFC2253").decode().strip()
        issuer = issuer.split("=", 1)[1].strip()
        return ("<ds:X509IssuerSerial><ds:X509IssuerName>%s</ds:X509IssuerName>"
                "<ds:X509SerialNumber>%d</ds:X509SerialNumber></ds:X509IssuerSerial>"
                % (issuer, who["serial"]))

    def ski(self, who):
        """The X509SKI item that names the certificate."""
        text = self.openssl("x509", "-in", who["pem"], "-noout", "-ext",
                            "subjectKeyIdentifier").decode()
        identifier = bytes.fromhex(re.sub(r"[^0-9A-Fa-f]", "", text.splitlines()[1]))
        return "<ds:X509SKI>%s</ds:X509SKI>" % base64.b64encode(identifier).decode()

    def value(self, who, data):
        """openssl's signature of data with the party's key, checked with its certificate."""
        option = ALGORITHMS[who["algorithm"]][0]
        signed = self.path("signed-info")
        with open(signed, "wb") as out:
            out.write(data)
        value = self.openssl("dgst", option, "-sign", who["key"], signed)
        public = self.path("public.pem")
        self.openssl("x509", "-in", who["pem"], "-pubkey", "-noout", "-out", public)
        with open(self.path("value"), "wb") as out:
            out.write(value)
        self.openssl("dgst", option, "-verify", public, "-signature", self.path("value"),
                     signed)
        return value

    def sign(self, template, signatures, kept=()):
        """The document template (text with {S0}, {S1}, ... where the signatures go) signed:
        each signature a dict of who (the signer), transforms (Transform elements), exclusive
        (whether the digested form is exclusive, else inclusive 1.0), certificates (the
        X509Data's certificates, in order) and names (X509Data items after them); with uri and
        part, the reference names an element and part is that element's text alone; with
        form, a function of the canonical bytes whose result is digested instead (a transform
        that follows canonicalisation). Each digest is of the document, or the part, without
        any of the signatures. The
        placeholders named in kept are empty in what is digested and stay in the result, for
        signatures made later."""
        empty = dict({"S%d" % i: "" for i in range(len(signatures))}, **{k: "" for k in kept})
        bare = template.format(**empty).encode()
        placed = {}
        for index, spec in enumerate(signatures):
            who = spec["who"]
            option, method, digest_method = ALGORITHMS[who["algorithm"]]
            # A reference to an element digests that element alone, written as a document of
            # its own (part) that declares the namespaces the element uses.
            part = spec["part"].format(**empty).encode() if "part" in spec else bare
            covered = self.canonical(part, spec.get("exclusive", True))
            if "form" in spec:
                covered = spec["form"](covered)
            digest = self.openssl("dgst", option, "-binary", data=covered)
            info = ('<ds:CanonicalizationMethod Algorithm="%s"/><ds:SignatureMethod '
                    'Algorithm="%s"/><ds:Reference URI="%s"><ds:Transforms>%s</ds:Transforms>'
                    '<ds:DigestMethod Algorithm="%s"/><ds:DigestValue>%s</ds:DigestValue>'
                    '</ds:Reference>' % (EXCLUSIVE, method, spec.get("uri", ""),
                                         "".join(spec["transforms"]),
                                         digest_method, base64.b64encode(digest).decode()))
            alone = '<ds:SignedInfo xmlns:ds="%s">%s</ds:SignedInfo>' % (DS, info)
            value = self.value(who, self.canonical(alone.encode()))
            certificates = "".join("<ds:X509Certificate>%s</ds:X509Certificate>"
                                   % base64.b64encode(c["der"]).decode()
                                   for c in spec["certificates"])
            placed["S%d" % index] = (
                '<ds:Signature xmlns:ds="%s"><ds:SignedInfo>%s</ds:SignedInfo>'
                '<ds:SignatureValue>%s</ds:SignatureValue><ds:KeyInfo><ds:X509Data>%s%s'
                '</ds:X509Data></ds:KeyInfo></ds:Signature>'
                % (DS, info, base64.b64encode(value).decode(), certificates,
                   spec.get("names", "")))
        placed.update({k: "{%s}" % k for k in kept})
        return template.format(**placed).encode()


def add_gost2001_provider(host):
    """The GOST R 34.10-2001 provider beside the host's 2012 and RSA ones."""
    host.admin("add-provider", "--name", GOST2001_PROVIDER, "--type", "75", "--key",
               "gost2001", "--version", "5.0")


def changed(signed, old, new):
    result = signed.replace(old.encode(), new.encode())
    assert result != signed, old
    return result
