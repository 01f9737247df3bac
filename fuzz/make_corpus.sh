#!/usr/bin/env bash
# Writes the seed corpus of every fuzz target into fuzz/corpus (committed; run again only to
# change the seeds). Certificates, CMS and time-stamp replies are made afresh with openssl.
set -euo pipefail
cd "$(dirname "$0")"
corpus=$PWD/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seed() { mkdir -p "$corpus/$1"; cat > "$corpus/$1/$2"; }

# Messages: a request, a reply, a chunk, a handshake.
seed messages request.json <<'J'
{"id":"42","node":"node","mode":"","module":{"type":"crypto","version":"1.0.0.0"},"method":{"type":"signature","data":"SGVsbG8=","result":""},"meta":{"format":{"type":"message","version":"1.0.0.0"},"content":{"type":"application/json","charset":"utf8","transferEncoding":"base64"},"routes":[{"node":"ext","time":"15.12.2026, 12:00:00"}],"profile":{"a":"b"}}}
J
seed messages reply.json <<'J'
{"id":"42","node":"node","code":"20023","errorMessage":"too long","error":"e","module":{"type":"system","version":"1.0.0.0"},"method":{"type":"version","data":"","result":"1.3"}}
J
seed messages chunk.json <<'J'
{"id":"7","module":{"type":"crypto","version":"1"},"method":{"type":"signature","data":"AAAA"},"meta":{"format":{"type":"message","version":"1.0.0.0"},"id":"doc1","chunk":"2","chunks":"3","userAgent":"{\"pid\":1}"}}
J
printf '\xef\xbb\xbf{"id":"\\u0000\\ud83d\\ude00","module":{"type":"","version":""},"method":{"type":""}}' | seed messages bom-escapes.json

# Base64: padded, unpadded, PEM-armoured, broken.
printf 'SGVsbG8gd29ybGQ=' | seed base64 padded
printf 'AAECAwQFBgcICQ' | seed base64 unpadded
printf -- '-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----\r\n' | seed base64 pem
printf 'QUJD=A==' | seed base64 inner-padding

# HTTP replies (the first byte chooses the size of the pieces they arrive in): a length, chunks
# with an extension and a trailer, a body up to the close after an interim reply, an error status.
printf '\x00HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: 5\r\n\r\nstamp' | seed http_reply length
printf '\x02HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nsta\r\n2\r\nmp\r\n0\r\nX-T: 1\r\n\r\n' | seed http_reply chunked
printf '\x06HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nX-Folded: a\r\n b\r\n\r\nstamp up to the close' | seed http_reply to-the-close
printf '\x0fHTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found' | seed http_reply status

# Frames (as the target reads its input): a few whole frames, a cut one, a long length.
printf '\x00\x05\x00hello\x00\x03\x00abc' | seed frames two-frames
printf '\x02\x10\x00\x01\x00\x00\x00\x00' | seed frames long-and-marker
# The whole limit announced, a few body bytes, the end (the selector byte comes last).
printf '\x00\x00\x00\x0412345678\x04' | seed frames limit-then-end

# XML: plain, namespaces, a signature skeleton, a DOCTYPE with an internal entity.
seed xml plain.xml <<'X'
<?xml version="1.0" encoding="UTF-8"?><root Id="id1"><a x="1">text &amp; more</a><!-- c --><b/></root>
X
seed xml namespaces.xml <<'X'
<?xml version="1.0" encoding="windows-1251"?><p:doc xmlns:p="urn:p" xmlns:q="urn:q"><q:item Id="a" q:attr="v"><![CDATA[<x>]]></q:item><p:empty xmlns=""/></p:doc>
X
seed xml signature.xml <<'X'
<doc><data Id="a">payload</data><ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:SignedInfo><ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/><ds:SignatureMethod Algorithm="urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-256"/><ds:Reference URI="#a"><ds:Transforms><ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/></ds:Transforms><ds:DigestMethod Algorithm="urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-256"/><ds:DigestValue>AAAA</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue>AAAA</ds:SignatureValue><ds:KeyInfo><ds:X509Data><ds:X509Certificate>MIIB</ds:X509Certificate></ds:X509Data></ds:KeyInfo></ds:Signature></doc>
X
seed xml doctype.xml <<'X'
<?xml version="1.0"?><!DOCTYPE r [<!ENTITY e "expanded"><!ATTLIST r d CDATA "default">]><r>&e;&#x41;</r>
X

# Certificates: one self-signed certificate as DER, PEM and bare base64; a CMS and a
# time-stamp reply signed with it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=Fuzz Seed/O=Orvalen" \
    -days 3650 -keyout "$work/key.pem" -out "$work/cert.pem" \
    -addext "extendedKeyUsage=critical,timeStamping" -addext "keyUsage=digitalSignature" 2>/dev/null
openssl x509 -in "$work/cert.pem" -outform DER -out "$corpus/certificates/cert.der" 2>/dev/null \
    || { mkdir -p "$corpus/certificates"; openssl x509 -in "$work/cert.pem" -outform DER -out "$corpus/certificates/cert.der"; }
cp "$work/cert.pem" "$corpus/certificates/cert.pem"
grep -v -- '-----' "$work/cert.pem" | tr -d '\n' | seed certificates cert.b64
# XML signatures for the verifier: a reference by Id and a whole-document enveloped one, with
# digests the target's hash (SHA-256 under any name) accepts and a value whose odd first byte
# it accepts, so that a search starts from signatures that verify; and a WS-Security envelope.
verify_seed() { # name certificate-base64
    local dsig='xmlns:ds="http://www.w3.org/2000/09/xmldsig#"'
    local gost='urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34'
    local digest
    digest=$(printf '<data Id="a">payload</data>' | openssl dgst -sha256 -binary | base64)
    seed xml_verify "$1" <<X
<doc><data Id="a">payload</data><ds:Signature $dsig><ds:SignedInfo><ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/><ds:SignatureMethod Algorithm="${gost}102012-gostr34112012-256"/><ds:Reference URI="#a"><ds:Transforms><ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/></ds:Transforms><ds:DigestMethod Algorithm="${gost}112012-256"/><ds:DigestValue>$digest</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue>AQ==</ds:SignatureValue><ds:KeyInfo><ds:X509Data><ds:X509Certificate>$2</ds:X509Certificate></ds:X509Data></ds:KeyInfo></ds:Signature></doc>
X
}
verify_seed by-id.xml "$(cat "$corpus/certificates/cert.b64")"
wsse=http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd
wsu=http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd
body_digest=$(printf '<Body xmlns:wsu="%s" wsu:Id="body">text</Body>' "$wsu" | openssl dgst -sha256 -binary | base64)
seed xml_verify wsse.xml <<X
<Envelope><Header><wsse:Security xmlns:wsse="$wsse"><wsse:BinarySecurityToken wsu:Id="t" xmlns:wsu="$wsu">$(cat "$corpus/certificates/cert.b64")</wsse:BinarySecurityToken><ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:SignedInfo><ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/><ds:SignatureMethod Algorithm="urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-256"/><ds:Reference URI="#body"><ds:Transforms><ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/><ds:Transform Algorithm="urn://smev-gov-ru/xmldsig/transform"/></ds:Transforms><ds:DigestMethod Algorithm="urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-256"/><ds:DigestValue>$body_digest</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue>Aw==</ds:SignatureValue><ds:KeyInfo><wsse:SecurityTokenReference><wsse:Reference URI="#t"/></wsse:SecurityTokenReference></ds:KeyInfo></ds:Signature></wsse:Security></Header><Body xmlns:wsu="$wsu" wsu:Id="body">text</Body></Envelope>
X
cp "$corpus/xml/signature.xml" "$corpus/xml_verify/skeleton.xml"

# Canonical forms: the rules where the canonicalisations differ (namespaces declared again,
# the empty default namespace, xml: attributes, the order of attributes, nodes beside the
# document element, characters that are escaped or lie beyond the BMP) and signatures to cut.
seed xml_c14n redeclared.xml <<'X'
<a:r xmlns:a="urn:a" xmlns="urn:d" xmlns:u="urn:unused"><a:b xmlns:a="urn:a"><c xmlns="urn:e"><a:d xmlns:a="urn:other" a:x="1"/></c></a:b><b/></a:r>
X
seed xml_c14n empty-default.xml <<'X'
<r xmlns="urn:x"><b xmlns=""><c><d xmlns=""/></c></b><e/></r>
X
seed xml_c14n xml-attributes.xml <<'X'
<r xml:lang="ru" xml:space="preserve"><p:e xmlns:p="urn:p" xml:lang="en"><f xml:base="x"/></p:e></r>
X
printf '<r xmlns:a="urn:ab" xmlns:b="urn:a" xmlns:c="urn:\xef\xbc\xa1" xmlns:d="urn:\xf0\x90\x80\x80" b:z="1" a:a="2" c:q="3" d:q="4" z="5" y="6"/>' | seed xml_c14n attribute-order.xml
seed xml_c14n top-level.xml <<'X'
<?xml version="1.0"?>
<?before x?><!-- before --><!DOCTYPE r [<!ENTITY e "unused">]>
<r><!-- inside --><?pi?><![CDATA[<raw> & ]]></r>
<!-- after --><?after?>
X
printf '<r a="&#9;&#10;&#13;&lt;&amp;&quot;>\x27">&#13;&lt;&gt;&amp;\xd0\x96\xf0\x9f\x98\x80\xf4\x8f\xbf\xbd</r>' | seed xml_c14n escaped.xml
seed xml_c14n xmlns-named-attributes.xml <<'X'
<a:r xmlns:a="urn:a" xmlnzs="urn:d"><a:b xmlns6a="urn:a"><c xmlns="urn:d">a:d a:x="1["/></c></a:b><b/></a:r>
X
seed xml_c14n signatures.xml <<'X'
<d:doc xmlns:d="urn:d"><d:item Id="i1">text<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:SignedInfo><ds:Reference URI="#i1"/></ds:SignedInfo></ds:Signature></d:item><ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:SignedInfo/><ds:Object><ds:Signature><ds:SignedInfo/></ds:Signature></ds:Object></ds:Signature></d:doc>
X

# Starts like base64 but does not decode: once escaped as the decoder's own exception.
printf 'x' | seed certificates bad-base64

printf 'signed content' > "$work/content"
openssl cms -sign -binary -in "$work/content" -signer "$work/cert.pem" -inkey "$work/key.pem" \
    -outform DER -out "$work/attached.p7s" -nodetach
openssl cms -sign -binary -in "$work/content" -signer "$work/cert.pem" -inkey "$work/key.pem" \
    -outform DER -out "$work/detached.p7s"
# The stand-in's target takes its choices from the last bytes: mode 1 (message), attached or
# detached, streamed or not, the number of pieces.
{ cat "$work/attached.p7s"; printf '\x02\x00\x00\x01'; } | seed wincrypt message-attached
{ cat "$work/detached.p7s"; printf '\x01\x01\x01\x01'; } | seed wincrypt message-detached
{ openssl x509 -in "$work/cert.pem" -outform DER; printf '\x00'; } | seed wincrypt certificate
printf '\x03\x02\x07\x80\x00' | seed wincrypt key-usage
printf '\x0c\x05hello\x00' | seed wincrypt name-value

cat > "$work/tsa.cnf" <<'C'
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = $ENV::TSA_SERIAL
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
C
echo 01 > "$work/serial"
openssl ts -query -data "$work/content" -sha256 -cert -out "$work/request.tsq" 2>/dev/null
TSA_SERIAL="$work/serial" openssl ts -reply -config "$work/tsa.cnf" -queryfile "$work/request.tsq" \
    -signer "$work/cert.pem" -inkey "$work/key.pem" -out "$work/reply.tsr" 2>/dev/null
cp "$work/reply.tsr" "$corpus/timestamp/reply.tsr" 2>/dev/null \
    || { mkdir -p "$corpus/timestamp"; cp "$work/reply.tsr" "$corpus/timestamp/reply.tsr"; }
printf '\x30\x03\x30\x01\x02' | seed timestamp rejected-status

# Soft token object files: a certificate object and a key with both halves.
python3 - "$corpus" <<'P'
import struct, sys, os
def entry(kind, type_, value):
    return kind + struct.pack('<QI', type_, len(value)) + value
magic = b'SOFTTOKEN-OBJECT 1\n'
os.makedirs(sys.argv[1] + '/softtoken', exist_ok=True)
with open(sys.argv[1] + '/softtoken/certificate', 'wb') as f:
    f.write(magic + entry(b'A', 0, struct.pack('<Q', 1)) + entry(b'A', 3, b'label')
            + entry(b'A', 0x11, b'\x30\x03\x02\x01\x01'))
with open(sys.argv[1] + '/softtoken/key', 'wb') as f:
    f.write(magic + entry(b'A', 0, struct.pack('<Q', 3)) + entry(b'A', 1, b'\x01')
            + entry(b'P', 0, b'\x30\x00') + entry(b'K', 0, b'sealed'))
P

# Chunks: the target reads its choices from both ends; a few shapes that reach a join.
printf '\x01\x01\x01\x01\x01\x01\x01\x01AAAA\x00\x00\x00\x01\x03\x01\x00\x01\x00\x02' | seed chunks two-chunks
printf 'reply-bytes-\xd0\x96\xd0\x96\x01\x00\x00\x00\x00\x00\x00\x00\x01' | seed chunks split
