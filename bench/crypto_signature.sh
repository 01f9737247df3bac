#!/usr/bin/env bash
# Signing benchmark of the host: in one run, a detached GOST R 34.10-2012 (256 bits) CMS of a
# 100 MiB document given by path, through a running HOST_PROGRAM (request to reply), next to
# `openssl cms -sign -binary` with the GOST engine on the same file, key and certificate. A
# 10 MiB run shows whether the host's peak resident size follows the document.
# Usage: bench/crypto_signature.sh HOST_PROGRAM
# SIGN_BENCH_REPEAT (default 3) runs of each; the fastest time and the largest size are shown.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 HOST_PROGRAM" >&2
    exit 2
fi
repeat=${SIGN_BENCH_REPEAT:-3}
source "$(dirname "$0")/host_bench.sh"
bench_tools "$1" nmh-client wincrypt-admin
client="$bin_dir/nmh-client"
admin="$bin_dir/wincrypt-admin"

# A fresh user with one GOST CSP of type 80, a container holding the key and its certificate
# in "my".
bench_user
provider="Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"
openssl req -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -subj "/CN=Signing bench" \
    -days 30 -addext keyUsage=critical,digitalSignature,nonRepudiation \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$work/key.pem" -out "$work/key.p8"
"$admin" add-provider --name "$provider" --type 80 --key gost2012_256 --version 5.0 >/dev/null
"$admin" create-container --provider "$provider" --name benchbox --key-file "$work/key.p8" \
    >/dev/null
"$admin" add-certificate --store my --certificate "$work/cert.pem" --provider "$provider" \
    --container benchbox >/dev/null
der64=$(openssl x509 -in "$work/cert.pem" -outform DER | base64 -w0)

mib=$((1024 * 1024))
head -c $((100 * mib)) /dev/urandom >"$work/large.bin"
head -c $((10 * mib)) /dev/urandom >"$work/small.bin"
for size in large small; do
    python3 - "$work/$size.json" "$work/$size.bin" "$der64" <<'PY'
import json, sys
path, document, certificate = sys.argv[1:4]
data = {"files": [{"id": "doc", "path": document}], "type": "detached",
        "certificate": {"content": certificate, "contentEncoding": "base64"}}
json.dump({"id": "sign", "module": {"type": "crypto", "version": "1.0.0.0"},
           "method": {"type": "signature", "data": json.dumps(data), "result": ""},
           "meta": {"format": {"type": "message", "version": "1.0.0.0"},
                    "content": {"type": "application/json", "charset": "utf8",
                                "transferEncoding": ""}}}, open(path, "w"))
PY
done

# Runs nmh-client `repeat` times; prints "<best requestMs> <largest peakRssKiB>" or "failed".
# Every run must answer code 0 and leave a signature that openssl verifies.
measure() { # size
    local best="" rss=0 ms kib
    for _ in $(seq "$repeat"); do
        rm -f "$work/$1.bin.sig"
        if ! "$client" --host "$host" --summary --time --timeout 600 "$work/$1.json" \
            >"$work/out" 2>"$work/err" || ! grep -q '"code":"0"' "$work/out" \
            || ! openssl cms -verify -binary -inform DER -in "$work/$1.bin.sig" \
                -content "$work/$1.bin" -CAfile "$work/cert.pem" -out /dev/null 2>>"$work/err"; then
            echo "failed"
            bench_failed "signing $1 failed"
            return
        fi
        read -r ms kib <<<"$(bench_time "$work/err")"
        best=$(bench_fastest "$best" "$ms")
        [ "$kib" -gt "$rss" ] && rss=$kib
    done
    echo "$best $rss"
}

# The fastest of `repeat` runs of openssl cms -sign, in milliseconds.
openssl_ms() { # size
    local best="" started ms
    for _ in $(seq "$repeat"); do
        started=$(date +%s%N)
        openssl cms -sign -binary -in "$work/$1.bin" -signer "$work/cert.pem" \
            -inkey "$work/key.pem" -outform DER -out "$work/$1.openssl.sig" -nosmimecap
        ms=$(awk -v a="$started" -v b="$(date +%s%N)" 'BEGIN { print (b - a) / 1e6 }')
        best=$(bench_fastest "$best" "$ms")
    done
    echo "$best"
}

results=()
for size in large small; do
    read -r host_ms host_rss <<<"$(measure "$size")" || true
    results+=("$size" "${host_ms:-failed}" "${host_rss:-0}" "$(openssl_ms "$size")")
done

awk -v r="${results[*]}" '
function num(x) { return x == "failed" ? -1 : x + 0 }
BEGIN {
    n = split(r, v, " ")
    for (i = 0; i < n / 4; i++) {
        s = v[i * 4 + 1]
        ms[s] = num(v[i * 4 + 2]); rss[s] = v[i * 4 + 3]; ref[s] = v[i * 4 + 4] + 0
    }
    printf "%-36s %5s %10s %10s %7s %-7s %9s\n", "case", "MiB", "host ms", "openssl ms",
        "ratio", "target", "host RSS"
    for (k = 1; k <= 2; k++) {
        s = k == 1 ? "large" : "small"; m = k == 1 ? 100 : 10
        if (ms[s] >= 0)
            printf "%-36s %5d %10.1f %10.1f %6.2fx %-7s %8.1fM\n",
                "detached GOST 2012-256 by path", m, ms[s], ref[s], ms[s] / ref[s],
                ms[s] <= 1.3 * ref[s] ? "ok" : "OVER", rss[s] / 1024
        else printf "%-36s %5d failed\n", "detached GOST 2012-256 by path", m
    }
    printf "host RSS growth 10 -> 100 MiB: %+.1f MiB\n", (rss["large"] - rss["small"]) / 1024
    print "times: request to reply (fastest run); RSS: host peak resident size (largest run)"
}'

if [ -s "$work/failures" ]; then
    cat "$work/failures" >&2
    exit 1
fi
