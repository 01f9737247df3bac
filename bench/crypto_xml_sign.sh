#!/usr/bin/env bash
# XML signing benchmark of the host: in one run, a "gost" XML signature (enveloped, exclusive
# C14N, GOST R 34.10-2012 256 bits) of a 20 MiB document given by path, made by a running
# HOST_PROGRAM with a CryptoAPI container key, next to what the digest alone costs outside:
# `xmllint --exc-c14n` of the same file piped into `openssl dgst -md_gost12_256` (GOST engine).
# Usage: bench/crypto_xml_sign.sh HOST_PROGRAM
# XML_BENCH_REPEAT (default 3) runs of each; the fastest time and the largest size are shown.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 HOST_PROGRAM" >&2
    exit 2
fi
host=$(realpath "$1")
repeat=${XML_BENCH_REPEAT:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=$(dirname "$host")
[ -x "$bin_dir/nmh-client" ] || bin_dir="$root/${BUILD_DIR:-build}/bin"
client="$bin_dir/nmh-client"
admin="$bin_dir/wincrypt-admin"
for tool in "$host" "$client" "$admin"; do
    if [ ! -x "$tool" ]; then
        echo "$0: $tool is missing; build the tree first" >&2
        exit 2
    fi
done

# A fresh user with one GOST CSP of type 80 holding a signing key whose certificate is in
# "my", and openssl with the GOST engine. Nobody answers the host: no display, no platform
# named, so it runs offscreen by itself and cancels its dialogs.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/home" "$work/data" "$work/run" "$work/tmp"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp"
export ORVALEN_WINCRYPT_ROOT="$work/wincrypt"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
printf 'openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n' >"$work/openssl.cnf"
printf '[req]\ndistinguished_name = dn\n[dn]\n' >"$work/req.cnf"
export OPENSSL_CONF="$work/openssl.cnf"
provider="Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"
"$admin" add-provider --name "$provider" --type 80 --key gost2012_256 --version 5.0 >/dev/null
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$work/signer.key" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$work/signer.key" -out "$work/signer.p8"
openssl req -new -x509 -key "$work/signer.key" -subj "/CN=XML bench" -days 30 \
    -config "$work/req.cnf" -addext "keyUsage=critical,digitalSignature" -out "$work/signer.pem"
"$admin" create-container --provider "$provider" --name bench --key-file "$work/signer.p8" >/dev/null
"$admin" add-certificate --store my --certificate "$work/signer.pem" --provider "$provider" \
    --container bench >/dev/null

# 20 MiB of XML: namespaced items with attributes, Cyrillic text and escaped characters.
python3 - "$work/order.xml" "$work/signer.pem" "$work/request.json" <<'PY'
import base64, json, ssl, sys
document, certificate, request = sys.argv[1:4]
target = 20 * 1024 * 1024
with open(document, "w", encoding="utf-8") as out:
    out.write('<?xml version="1.0" encoding="UTF-8"?>\n<o:order xmlns:o="urn:order" '
              'xmlns:x="urn:x">')
    written, n = 0, 0
    while written < target:
        item = ('<o:item n="%d" kind="paper"><x:name>Бумага офисная &amp; картон %d</x:name>'
                '<x:count>%d</x:count></o:item>\n' % (n, n, n % 997))
        out.write(item)
        written += len(item.encode())
        n += 1
    out.write("</o:order>\n")
der = ssl.PEM_cert_to_DER_cert(open(certificate).read())
data = {"files": [{"id": "order", "path": document}], "type": "xmldsig", "xml": {"type": "gost"},
        "certificate": {"content": base64.b64encode(der).decode(), "contentEncoding": "base64"}}
json.dump({"id": "sign", "module": {"type": "crypto", "version": "1.0.0.0"},
           "method": {"type": "signature", "data": json.dumps(data), "result": ""},
           "meta": {"format": {"type": "message", "version": "1.0.0.0"},
                    "content": {"type": "application/json", "charset": "utf8",
                                "transferEncoding": ""}}}, open(request, "w"))
PY
size_mib=$(awk -v b="$(stat -c %s "$work/order.xml")" 'BEGIN { printf "%.1f", b / 1048576 }')

# The host: fastest request-to-reply time and largest peak resident size of `repeat` runs;
# every run must answer code 0 with the signature file beside the document.
best="" rss=0
for _ in $(seq "$repeat"); do
    rm -f "$work/order.sgn.xml"
    if ! "$client" --host "$host" --summary --time --timeout 600 "$work/request.json" \
        >"$work/out" 2>"$work/err" || ! grep -q '"code":"0"' "$work/out" \
        || [ ! -s "$work/order.sgn.xml" ]; then
        echo "the host's signing failed; the end of its output:" >&2
        tail -n 5 "$work/out" >&2
        tail -n 15 "$work/err" >&2
        exit 1
    fi
    line=$(grep -o 'nmh-client: time {.*}' "$work/err" | tail -n 1)
    ms=$(sed -E 's/.*"requestMs":([0-9.eE+-]+).*/\1/' <<<"$line")
    kib=$(sed -E 's/.*"peakRssKiB":([0-9]+).*/\1/' <<<"$line")
    best=$(awk -v a="$best" -v b="$ms" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }')
    [ "$kib" -gt "$rss" ] && rss=$kib
done

# The reference: canonical form and digest of the same file, fastest of `repeat` runs.
reference=""
for _ in $(seq "$repeat"); do
    started=$(date +%s%N)
    xmllint --exc-c14n "$work/order.xml" | openssl dgst -md_gost12_256 >/dev/null
    ms=$(awk -v a="$started" -v b="$(date +%s%N)" 'BEGIN { print (b - a) / 1e6 }')
    reference=$(awk -v a="$reference" -v b="$ms" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }')
done

load=$(cut -d' ' -f1-3 /proc/loadavg)
awk -v host="$best" -v ref="$reference" -v rss="$rss" -v mib="$size_mib" -v load="$load" 'BEGIN {
    ratio = host / ref
    printf "%-40s %6s %10s %10s %7s %-7s %9s\n", "case", "MiB", "host ms", "ref ms", "ratio",
        "target", "host RSS"
    printf "%-40s %6.1f %10.1f %10.1f %6.2fx %-7s %8.1fM\n", "xmldsig \"gost\" by path", mib,
        host, ref, ratio, ratio <= 4 ? "ok" : "OVER", rss / 1024
    print "ref: xmllint --exc-c14n | openssl dgst -md_gost12_256; times: fastest run;"
    print "RSS: host peak resident size (largest run); load average at the end: " load
}'
