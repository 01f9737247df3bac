#!/bin/bash
# Certificate listing through the host: N GOST certificates in "my", each bound to its own
# container of one CSP. Times the plain listing, the listing with the "provider" option and
# the listing with a subject pattern, each in one host run, and the host's peak RSS.
# Usage: bash bench/crypto_listing.sh [BIN_DIR | HOST_PROGRAM] [N]
set -euo pipefail
bin=${1:-build/bin}
# Given the host program, as scripts/bench.sh gives every benchmark, its folder holds the tools.
[ -f "$bin" ] && bin=$(dirname "$bin")
count=${2:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home ORVALEN_WINCRYPT_ROOT=$work/wincrypt
mkdir -p "$HOME"
# Nobody answers the host: without a display or a platform named it cancels its dialogs.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
printf 'openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n' >"$work/openssl.cnf"
export OPENSSL_CONF=$work/openssl.cnf
csp="Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"
"$bin/wincrypt-admin" add-provider --name "$csp" --type 80 --key gost2012_256 >/dev/null
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$work/key" 2>/dev/null
for i in $(seq 1 "$count"); do
    openssl req -new -x509 -key "$work/key" -subj "/CN=Bench $i" -set_serial "$i" -days 30 \
        -out "$work/cert.pem" 2>/dev/null
    "$bin/wincrypt-admin" create-container --provider "$csp" --name "box$i" \
        --key-file "$work/key" >/dev/null
    "$bin/wincrypt-admin" add-certificate --store my --certificate "$work/cert.pem" \
        --provider "$csp" --container "box$i" >/dev/null
done

request() { # file profile-json data
    python3 - "$@" <<'PY'
import json, sys
path, profile, data = sys.argv[1:4]
json.dump({"id": path, "module": {"type": "crypto", "version": "1.0.0.0"},
           "method": {"type": "certificates", "data": data, "result": ""},
           "meta": {"format": {"type": "message", "version": "1.0.0.0"},
                    "content": {"type": "application/json", "charset": "utf8",
                                "transferEncoding": ""},
                    "profile": json.loads(profile)}}, open(path, "w"))
PY
}
request "$work/plain.json" '{}' '{"store":"my"}'
request "$work/provider.json" '{"provider":"true"}' '{"store":"my"}'
request "$work/subject.json" '{}' '{"store":"my","fields":{"subject":"bench 1"}}'

run() { # name
    local start end
    start=$(date +%s.%N)
    /usr/bin/time -f "%M" -o "$work/rss" "$bin/nmh-client" --host "$bin/plugin" \
        "$work/$1.json" >"$work/$1.out" 2>/dev/null || true
    end=$(date +%s.%N)
    echo "$(echo "$end - $start" | bc) $(cat "$work/rss")"
}
read -r plain plainRss < <(run plain)
read -r provider providerRss < <(run provider)
read -r subject subjectRss < <(run subject)
printf 'certificates: %d\n' "$count"
printf 'plain     %.3f s  peak RSS %s KiB\n' "$plain" "$plainRss"
printf 'provider  %.3f s  peak RSS %s KiB  ratio %.2f\n' "$provider" "$providerRss" \
    "$(echo "$provider / $plain" | bc -l)"
printf 'subject   %.3f s  peak RSS %s KiB  ratio %.2f\n' "$subject" "$subjectRss" \
    "$(echo "$subject / $plain" | bc -l)"
