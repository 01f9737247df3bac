#!/usr/bin/env bash
# The example's signature check: it accepts a GOST signature over examples/document.txt and
# refuses the same signature over a copy with one letter changed, over another document and
# when the signature is not a CMS. Usage: check_signature_test.sh BIN_DIR
set -euo pipefail
bin=$1
examples=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home ORVALEN_WINCRYPT_ROOT=$work/wincrypt
mkdir -p "$HOME"
bash "$examples/set-up-key.sh" "$bin" "$work/key" >/dev/null
export OPENSSL_CONF=$work/key/openssl.cnf
document=$examples/document.txt
openssl cms -sign -binary -nosmimecap -in "$document" -signer "$work/key/signer.pem" \
    -inkey "$work/key/signer.key" -outform DER -out "$work/signature.der"

check() { # expected-exit signature document
    local output code=0
    output=$(bash "$examples/check-signature.sh" "$2" "$3" "$work/key/ca.pem") || code=$?
    if [ "$1" = ok ] && [ "$code" -ne 0 -o "$output" != "openssl cms -verify: CMS Verification successful" ]; then
        echo "FAIL: $3 was refused: $output"
        exit 1
    fi
    if [ "$1" = refused ] && [ "$code" -eq 0 -o -n "$(grep -F 'successful' <<<"$output")" ]; then
        echo "FAIL: $3 was accepted: $output"
        exit 1
    fi
    echo "$1: $(basename "$3"): $output"
}
check ok "$work/signature.der" "$document"
sed 's/Москва/Mосква/' "$document" >"$work/changed.txt"  # a Latin M for the Cyrillic one
cmp -s "$document" "$work/changed.txt" && { echo "FAIL: the document was not changed"; exit 1; }
check refused "$work/signature.der" "$work/changed.txt"
check refused "$work/signature.der" "$examples/signing/1-providers.json"
check refused "$document" "$document"
echo "the example's signature check: ok"
