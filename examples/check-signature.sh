#!/usr/bin/env bash
# Checks a detached CMS signature (DER) over a document with `openssl cms -verify`, the GOST
# engine loaded by $OPENSSL_CONF, the signer's chain ending at the CA given. Prints openssl's
# verdict and exits with its code.
#   check-signature.sh SIGNATURE DOCUMENT CA.pem
set -uo pipefail
signature=${1:?usage: check-signature.sh SIGNATURE DOCUMENT CA.pem}
document=${2:?usage: check-signature.sh SIGNATURE DOCUMENT CA.pem}
ca=${3:?usage: check-signature.sh SIGNATURE DOCUMENT CA.pem}
verdict=$(openssl cms -verify -binary -inform DER -in "$signature" -content "$document" \
    -CAfile "$ca" -out /dev/null 2>&1)
code=$?
# openssl's last line is its verdict; the lines before it say why it failed.
if [ "$code" -eq 0 ]; then
    echo "openssl cms -verify: ${verdict##*$'\n'}"
else
    echo "openssl cms -verify: failed (exit code $code): $(echo "$verdict" | head -n 3 | tr '\n' ' ')"
fi
exit "$code"
