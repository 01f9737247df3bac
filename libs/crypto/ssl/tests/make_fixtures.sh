#!/usr/bin/env bash
# Makes the certificates and keys the OpenSSL-layer tests use, into the folder given as the
# first argument: a CA, a second CA, a time-stamp authority and signers with GOST R 34.10-2012
# (256 and 512 bit) and RSA keys. Everything is made afresh on each run, so nothing expires
# and no private key is kept in the source tree. The GOST engine is loaded through a private
# OpenSSL configuration, written next to the fixtures.
set -euo pipefail
out=${1:?usage: make_fixtures.sh <folder>}
rm -rf "$out"
mkdir -p "$out"
cd "$out"

engines=$(openssl version -e | sed -e 's/^ENGINESDIR: "//' -e 's/"$//')
cat > openssl.cnf <<CNF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
gost = gost_section
[gost_section]
dynamic_path = ${engines}/gost.so
engine_id = gost
default_algorithms = ALL
CNF
# Request settings and extensions live apart: naming the engine file again with -config
# would load the engine twice.
cat > req.cnf <<CNF
[req]
distinguished_name = req_dn
string_mask = utf8only
utf8 = yes
[req_dn]
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[tsa_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = critical, timeStamping
[notsa_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, emailProtection
[signer_ext]
1.2.643.100.111 = ASN1:FORMAT:UTF8,UTF8String:Средство ЭП «Тест»
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = clientAuth, emailProtection
1.2.643.100.112 = ASN1:FORMAT:UTF8,UTF8String:СКЗИ «Тест-2»
privateKeyUsagePeriod = DER:30:11:81:0f:32:30:33:30:31:32:33:31:32:33:35:39:35:39:5a
[rsa_ext]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
privateKeyUsagePeriod = DER:30:22:80:0f:32:30:32:30:30:31:30:32:30:33:30:34:30:35:5a:81:0f:32:30:34:30:30:31:30:32:30:33:30:34:30:35:5a
CNF
export OPENSSL_CONF=$PWD/openssl.cnf

# key <name> <algorithm options...>
key() {
    local name=$1
    shift
    openssl genpkey "$@" -out "$name.key" 2>/dev/null
}

# cert <name> <issuer|self> <extension section> <serial> <subject> [extra req options]
cert() {
    local name=$1 issuer=$2 ext=$3 serial=$4 subject=$5
    shift 5
    if [[ $issuer == self ]]; then
        openssl req -new -x509 -utf8 -key "$name.key" -subj "$subject" -days 3650 \
            -set_serial "$serial" -config req.cnf -extensions "$ext" -out "$name.pem" "$@"
    else
        openssl req -new -utf8 -key "$name.key" -subj "$subject" -config req.cnf \
            -out "$name.csr" "$@"
        openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" \
            -set_serial "$serial" -days 3650 -extfile req.cnf -extensions "$ext" \
            -out "$name.pem" 2>/dev/null
        rm -f "$name.csr"
    fi
    openssl x509 -in "$name.pem" -outform DER -out "$name.der"
}

key ca -algorithm gost2012_256 -pkeyopt paramset:A
cert ca self ca_ext 1 "/C=RU/O=Test CA/CN=Test Root"
key ca2 -algorithm RSA -pkeyopt rsa_keygen_bits:2048
cert ca2 self ca_ext 2 "/C=RU/O=Other CA/CN=Other Root"

key tsa -algorithm gost2012_256 -pkeyopt paramset:A
cert tsa ca tsa_ext 0x10 "/C=RU/O=Test CA/CN=Test TSA"
# A time-stamp authority of a root the tests do not trust.
key tsa2 -algorithm gost2012_256 -pkeyopt paramset:A
cert tsa2 ca2 tsa_ext 0x11 "/C=RU/O=Other CA/CN=Other TSA"
# A certificate of the trusted root without the time-stamping usage.
key notsa -algorithm gost2012_256 -pkeyopt paramset:A
cert notsa ca notsa_ext 0x12 "/C=RU/O=Test CA/CN=Not a TSA"

key gost256 -algorithm gost2012_256 -pkeyopt paramset:A
cert gost256 ca signer_ext 0x00C0FFEE \
    "/C=RU/O=x/OU=first/OU=first/CN=Иванов Иван/serialNumber=12345/SNILS=11223344595"
key gost512 -algorithm gost2012_512 -pkeyopt paramset:A
cert gost512 ca signer_ext 0x0102030405 "/C=RU/O=x/CN=y"
key rsa -algorithm RSA -pkeyopt rsa_keygen_bits:2048
cert rsa ca2 rsa_ext 0x7F "/C=RU/O=Other CA/CN=RSA Signer"

# A subject held as BMPString (UTF-16BE), the form older CAs write Cyrillic names in.
cat > bmp.cnf <<CNF
[req]
distinguished_name = dn
prompt = no
string_mask = MASK:0x800
utf8 = yes
[dn]
CN = Пётр Петров
O = Тест
CNF
openssl req -new -x509 -key gost256.key -config bmp.cnf -days 3650 -set_serial 5 -out bmp.pem
openssl x509 -in bmp.pem -outform DER -out bmp.der

# A version 1 certificate without extensions.
openssl req -new -key rsa.key -subj "/CN=v1" -config req.cnf -out v1.csr
openssl x509 -req -in v1.csr -signkey rsa.key -days 3650 -set_serial 1 -out v1.pem 2>/dev/null
openssl x509 -in v1.pem -outform DER -out v1.der
rm -f v1.csr

cat ca.pem > trusted.pem

# The time-stamp authority's settings for `openssl ts -reply` (tsa_server.py).
cat > tsa.cnf <<CNF
[tsa]
default_tsa = tsa_config
[tsa_config]
dir = $PWD
serial = \$dir/tsa_serial
signer_cert = \$dir/tsa.pem
certs = \$dir/ca.pem
signer_key = \$dir/tsa.key
signer_digest = md_gost12_256
default_policy = 1.2.3.4.1
digests = sha1, sha256, md_gost12_256, md_gost12_512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
echo 01 > tsa_serial
touch done
