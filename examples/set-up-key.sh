#!/usr/bin/env bash
# Makes a GOST R 34.10-2012 (256 bit) signing key with a certificate from a small test CA and
# installs them for the CryptoAPI stand-in: a known CSP, a container holding the key, the
# certificate in "my" bound to that container, the CA in "root". The openssl steps of the
# test fixtures; everything is made afresh, so nothing expires and no key is kept.
#   set-up-key.sh BIN_DIR FOLDER
# FOLDER gets openssl.cnf (loads the GOST engine), ca.pem, signer.pem and signer.key; the
# stand-in's root is $ORVALEN_WINCRYPT_ROOT. Prints the provider and container names.
set -euo pipefail
bin=$(cd "${1:?usage: set-up-key.sh BIN_DIR FOLDER}" && pwd)
out=${2:?usage: set-up-key.sh BIN_DIR FOLDER}
: "${ORVALEN_WINCRYPT_ROOT:?set ORVALEN_WINCRYPT_ROOT to the stand-in root to fill}"
provider="Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"
container=example
mkdir -p "$out"
cd "$out"

printf 'openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n' >openssl.cnf
# Subjects are UTF-8; the extensions come with the requests and are copied by the CA.
printf '[req]\ndistinguished_name = req_dn\nstring_mask = utf8only\nutf8 = yes\n[req_dn]\n' >req.cnf
export OPENSSL_CONF=$PWD/openssl.cnf
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out ca.key 2>/dev/null
openssl req -new -x509 -utf8 -config req.cnf -key ca.key -days 30 -set_serial 1 \
    -subj "/C=RU/O=Example CA/CN=Example Root" \
    -addext "basicConstraints = critical, CA:TRUE" \
    -addext "keyUsage = critical, keyCertSign, cRLSign" -out ca.pem
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out signer.key 2>/dev/null
openssl req -new -utf8 -config req.cnf -key signer.key \
    -subj "/C=RU/O=ООО «Пример»/CN=Иванов Иван Иванович" \
    -addext "basicConstraints = CA:FALSE" \
    -addext "keyUsage = critical, digitalSignature, nonRepudiation" \
    -addext "extendedKeyUsage = clientAuth, emailProtection" -out signer.csr
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -set_serial 0x2A -days 30 \
    -copy_extensions copyall -out signer.pem 2>/dev/null
rm -f signer.csr

admin() {
    local output
    if ! output=$("$bin/wincrypt-admin" "$@" 2>&1); then
        echo "set-up-key: wincrypt-admin $1 failed: $output" >&2
        return 1
    fi
}
admin add-provider --name "$provider" --type 80 --key gost2012_256 --version 5.0
admin create-container --provider "$provider" --name "$container" --key-file signer.key
admin add-certificate --store my --certificate signer.pem --provider "$provider" \
    --container "$container"
admin add-certificate --store root --certificate ca.pem
echo "$provider"
echo "$container"
