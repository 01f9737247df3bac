#!/usr/bin/env bash
# XML signing benchmark of the host: in one run, for a document of MIB MiB (20 by default, at
# most 99) given by path, made by a running HOST_PROGRAM with a CryptoAPI container key:
#   "gost"   enveloped, exclusive C14N, GOST R 34.10-2012 256 bits;
#   "xades"  the same with the XAdES signed properties;
#   verify   verifySignature of the "gost" output, by path;
# each next to what the digest alone costs outside, `xmllint --exc-c14n` of the same file piped
# into `openssl dgst -md_gost12_256` (GOST engine), and to xmllint's own peak resident size
# (`/usr/bin/time -f %M xmllint --exc-c14n`). The goals for signing: host time at most 1.3x the
# reference's, host peak RSS at most 1.2x xmllint's (verification: 2x both). Page faults per MiB
# of the document stand beside each (the host's counted with nmh-client's, which are few). The
# "gost" DigestValue must be the reference's digest. Then a namespaced SMEV-like message of 2 MiB
# is signed "gost" and "detached" (the SMEV transform) against `xmlsec1 --sign` of it as an
# enveloped template (RSA-SHA256, whose digest is cheaper), goal 1.5x, with the share of the
# host's time that `openssl dgst -md_gost12_256` takes for the canonical form; the "detached"
# DigestValue must be the digest of the signed element's SMEV form as the tests' script
# modules/crypto/tests/smev_normal_form.py writes it. Beside them, for
# comparison only, the tool a user would
# pick instead: Debian's `xmlsec1 --sign` of the same document made into an enveloped template
# (exclusive C14N, RSA-SHA256 with a key made here), its time and peak; on the verification row,
# `xmlsec1 --verify` of that tool's own output. Several sizes may be given: the costs of the last
# are then also shown against the first, scaled by the sizes (a linear cost gives 1).
# Usage: bench/crypto_xml_sign.sh HOST_PROGRAM [MIB...]
# XML_BENCH_REPEAT (default 3) runs of each; the fastest time and the largest size are shown.
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 HOST_PROGRAM [MIB...]" >&2
    exit 2
fi
host=$(realpath "$1")
shift
sizes=("${@:-20}")
for mib in "${sizes[@]}"; do
    if ! [[ "$mib" =~ ^[0-9]+$ ]] || [ "$mib" -lt 1 ] || [ "$mib" -gt 99 ]; then
        echo "$0: a size is a whole number of MiB from 1 to 99, not $mib" >&2
        exit 2
    fi
done
repeat=${XML_BENCH_REPEAT:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=$(dirname "$host")
[ -x "$bin_dir/nmh-client" ] || bin_dir="$root/${BUILD_DIR:-build}/bin"
client="$bin_dir/nmh-client"
admin="$bin_dir/wincrypt-admin"
for tool in "$host" "$client" "$admin" /usr/bin/time /usr/bin/xmlsec1; do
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

der64=$(openssl x509 -in "$work/signer.pem" -outform DER | base64 -w0)
# The peer's RSA key, made with the system's own OpenSSL set-up.
OPENSSL_CONF=/dev/null openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 \
    -out "$work/peer.key" 2>/dev/null
OPENSSL_CONF=/dev/null openssl pkey -in "$work/peer.key" -pubout -out "$work/peer.pub"

# A request file: method, then the data's JSON.
request() {
    python3 - "$1" "$2" "$3" <<'PY'
import json, sys
path, method, data = sys.argv[1:4]
json.dump({"id": "bench", "module": {"type": "crypto", "version": "1.0.0.0"},
           "method": {"type": method, "data": data, "result": ""},
           "meta": {"format": {"type": "message", "version": "1.0.0.0"},
                    "content": {"type": "application/json", "charset": "utf8",
                                "transferEncoding": ""}}}, open(path, "w"))
PY
}

# MIB MiB of XML: namespaced items with attributes, Cyrillic text and escaped characters.
make_document() {
    python3 - "$1" "$2" <<'PY'
import sys
document, mib = sys.argv[1], int(sys.argv[2])
target = mib * 1024 * 1024 - 64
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
PY
}

# Runs the host `repeat` times on a request; every run must answer code 0 and, when given, leave
# a non-empty file. Sets `best` (fastest request-to-reply ms) and `rss` (largest peak KiB).
run_host() {
    local requestFile=$1 output=$2
    best="" rss=0 faults=0
    for _ in $(seq "$repeat"); do
        [ -z "$output" ] || rm -f "$output"
        if ! /usr/bin/time -o "$work/host-faults" -f %R "$client" --host "$host" --summary --time --timeout 900 "$requestFile" \
            >"$work/out" 2>"$work/err" || ! grep -q '"code":"0"' "$work/out" \
            || { [ -n "$output" ] && [ ! -s "$output" ]; }; then
            echo "the host failed on $requestFile; the end of its output:" >&2
            tail -c 2000 "$work/out" >&2
            tail -n 15 "$work/err" >&2
            exit 1
        fi
        local line ms kib
        line=$(grep -o 'nmh-client: time {.*}' "$work/err" | tail -n 1)
        ms=$(sed -E 's/.*"requestMs":([0-9.eE+-]+).*/\1/' <<<"$line")
        kib=$(sed -E 's/.*"peakRssKiB":([0-9]+).*/\1/' <<<"$line")
        best=$(awk -v a="$best" -v b="$ms" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }')
        if [ "$kib" -gt "$rss" ]; then rss=$kib; fi
        faults=$(tail -n 1 "$work/host-faults")
    done
}

# The reference on a file: fastest time of `repeat` runs of xmllint | openssl, in `reference`,
# and xmllint's largest peak resident size in `refRss` (KiB).
run_reference() {
    local file=$1
    reference="" refRss=0 refFaults=0
    for _ in $(seq "$repeat"); do
        local started ms kib
        started=$(date +%s%N)
        xmllint --exc-c14n "$file" | openssl dgst -md_gost12_256 >/dev/null
        ms=$(awk -v a="$started" -v b="$(date +%s%N)" 'BEGIN { print (b - a) / 1e6 }')
        reference=$(awk -v a="$reference" -v b="$ms" \
            'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }')
        /usr/bin/time -o "$work/ref-usage" -f '%M %R' xmllint --exc-c14n "$file" >/dev/null
        kib=$(cut -d' ' -f1 "$work/ref-usage")
        refFaults=$(cut -d' ' -f2 "$work/ref-usage")
        if [ "$kib" -gt "$refRss" ]; then refRss=$kib; fi
    done
}

# The document with an empty enveloped signature for xmlsec1 to fill, as the last child of the
# document element: exclusive C14N, RSA-SHA256, SHA-256 digest.
make_template() {
    python3 - "$1" "$2" <<'PY'
import sys
source, template = sys.argv[1:3]
signature = ('<Signature xmlns="http://www.w3.org/2000/09/xmldsig#"><SignedInfo>'
             '<CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>'
             '<SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>'
             '<Reference URI=""><Transforms>'
             '<Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>'
             '<Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/></Transforms>'
             '<DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><DigestValue/>'
             '</Reference></SignedInfo><SignatureValue/></Signature>')
data = open(source, "rb").read()
end = data.rindex(b"</")
open(template, "wb").write(data[:end] + signature.encode() + data[end:])
PY
}

# Runs xmlsec1 `repeat` times with the arguments: the fastest time in `peer` (ms), the largest
# peak resident size in `peerRss` (KiB).
run_peer() {
    peer="" peerRss=0
    for _ in $(seq "$repeat"); do
        local started ms kib
        started=$(date +%s%N)
        if ! OPENSSL_CONF=/dev/null /usr/bin/time -o "$work/peer-rss" -f %M xmlsec1 "$@" \
            >/dev/null 2>"$work/peer-err"; then
            echo "xmlsec1 $* failed:" >&2
            tail -n 15 "$work/peer-err" >&2
            exit 1
        fi
        ms=$(awk -v a="$started" -v b="$(date +%s%N)" 'BEGIN { print (b - a) / 1e6 }')
        kib=$(tail -n 1 "$work/peer-rss")
        peer=$(awk -v a="$peer" -v b="$ms" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }')
        if [ "$kib" -gt "$peerRss" ]; then peerRss=$kib; fi
    done
}

rows=()
row() { # case MiB hostMs refMs hostKiB refKiB peerMs peerKiB hostFaults refFaults
    rows+=("$*")
}

# The DigestValue of the "gost" signature in $1 against the reference's digest of $2.
check_digest() {
    local made expected
    made=$(python3 -c '
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
print(re.search(r"<ds:DigestValue>([^<]*)</ds:DigestValue>", text).group(1))' "$1")
    expected=$(xmllint --exc-c14n "$2" | openssl dgst -md_gost12_256 -binary | base64 -w0)
    if [ "$made" != "$expected" ]; then
        echo "the \"gost\" DigestValue $made is not the reference's $expected" >&2
        exit 1
    fi
}

for mib in "${sizes[@]}"; do
    document="$work/order-$mib.xml"
    signed="$work/order-$mib.sgn.xml"
    make_document "$document" "$mib"
    size=$(awk -v b="$(stat -c %s "$document")" 'BEGIN { printf "%.1f", b / 1048576 }')
    run_reference "$document"
    docRef=$reference docRefRss=$refRss docRefFaults=$refFaults
    make_template "$document" "$work/template-$mib.xml"
    run_peer --sign --privkey-pem "$work/peer.key" --output "$work/peer-$mib.xml" \
        "$work/template-$mib.xml"
    signPeer=$peer signPeerRss=$peerRss
    for type in gost xades; do
        request "$work/$type.json" signature "$(python3 -c '
import json, sys
print(json.dumps({"files": [{"id": "order", "path": sys.argv[1]}], "type": "xmldsig",
                  "xml": {"type": sys.argv[2]},
                  "certificate": {"content": sys.argv[3], "contentEncoding": "base64"}}))
' "$document" "$type" "$der64")"
        run_host "$work/$type.json" "$signed"
        if [ "$type" = gost ]; then
            cp "$signed" "$work/gost-$mib.xml"
            check_digest "$signed" "$document"
        fi
        row "xmldsig \"$type\" by path" "$size" "$best" "$docRef" "$rss" "$docRefRss" \
            "$signPeer" "$signPeerRss" "$faults" "$docRefFaults" 1.3 1.2
    done
    # The check of the "gost" output against the reference on that output.
    gostSize=$(awk -v b="$(stat -c %s "$work/gost-$mib.xml")" 'BEGIN { printf "%.1f", b / 1048576 }')
    run_reference "$work/gost-$mib.xml"
    request "$work/verify.json" verifySignature "$(python3 -c '
import json, sys
print(json.dumps({"type": "xmldsig", "signature": {"id": "signed", "path": sys.argv[1]},
                  "certificate": {"content": sys.argv[2], "contentEncoding": "base64"}}))
' "$work/gost-$mib.xml" "$der64")"
    run_host "$work/verify.json" ""
    # The answer "true" (4 bytes; "false" has 5).
    if ! grep -q '"id":"bench".*"resultBytes":4,' "$work/out"; then
        echo "the \"gost\" output did not verify:" >&2
        grep '"id":"bench"' "$work/out" >&2
        exit 1
    fi
    verifyHost=$best verifyRss=$rss verifyFaults=$faults
    run_peer --verify --pubkey-pem "$work/peer.pub" "$work/peer-$mib.xml"
    row "verifySignature of \"gost\" by path" "$gostSize" "$verifyHost" "$reference" "$verifyRss" \
        "$refRss" "$peer" "$peerRss" "$verifyFaults" "$refFaults" 2 2
    rm -f "$document" "$signed" "$work/template-$mib.xml" "$work/peer-$mib.xml"
done

# A namespaced SMEV-like message of 2 MiB: a SOAP envelope, the SMEV types with a default and
# prefixed namespaces, an element by Id, and a request body of its own namespaces.
make_message() {
    python3 - "$1" <<'PY'
import sys
target = 2 * 1024 * 1024 - 1024
head = ('<?xml version="1.0" encoding="UTF-8"?>\n'
        '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Header/>'
        '<soap:Body><ns1:SendRequestRequest '
        'xmlns:ns1="urn://x-artefacts-smev-gov-ru/services/message-exchange/types/1.1" '
        'xmlns="urn://x-artefacts-smev-gov-ru/services/message-exchange/types/basic/1.1">'
        '<ns1:SenderProvidedRequestData Id="SIGNED_BY_CONSUMER">'
        '<ns1:MessageID>db0486d0-3c08-11e5-95e2-d4c9eff07b77</ns1:MessageID>'
        '<ns2:MessagePrimaryContent '
        'xmlns:ns2="urn://x-artefacts-smev-gov-ru/services/message-exchange/types/basic/1.1">'
        '<req:Request xmlns:req="urn://example/request/1.0.0" xmlns:ext="urn://example/ext">')
tail = ('</req:Request></ns2:MessagePrimaryContent><ns1:TestMessage/>'
        '</ns1:SenderProvidedRequestData></ns1:SendRequestRequest></soap:Body></soap:Envelope>\n')
with open(sys.argv[1], "w", encoding="utf-8") as out:
    out.write(head)
    written, n = len(head.encode()), 0
    while written < target:
        item = ('<req:Person ext:code="%d" req:kind="applicant"><req:Name>Иванов Иван &amp; '
                'сын %d</req:Name><ext:Snils xmlns:ext="urn://example/ext">%011d</ext:Snils>'
                '</req:Person>' % (n, n, n))
        out.write(item)
        written += len(item.encode())
        n += 1
    out.write(tail)
PY
}

# The DigestValue of the "detached" signature in $1 against the GOST digest of the SMEV normal
# form of the element SIGNED_BY_CONSUMER of $2, written by the tests' own rendering of the
# transform's rules.
check_smev_digest() {
    local made expected
    made=$(python3 -c '
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
print(re.search(r"<ds:DigestValue>([^<]*)</ds:DigestValue>", text).group(1))' "$1")
    expected=$(python3 -c '
import sys
import xml.etree.ElementTree as ElementTree
sys.path.insert(0, sys.argv[1])
from smev_normal_form import normal_form
root = ElementTree.parse(sys.argv[2]).getroot()
element = next(e for e in root.iter() if e.get("Id") == "SIGNED_BY_CONSUMER")
sys.stdout.buffer.write(normal_form(ElementTree.tostring(element)))' \
        "$root/modules/crypto/tests" "$2" | openssl dgst -md_gost12_256 -binary | base64 -w0)
    if [ "$made" != "$expected" ]; then
        echo "the \"detached\" DigestValue $made is not the SMEV form's digest $expected" >&2
        exit 1
    fi
}

message="$work/message.xml"
make_message "$message"
msgSize=$(awk -v b="$(stat -c %s "$message")" 'BEGIN { printf "%.1f", b / 1048576 }')
make_template "$message" "$work/message-template.xml"
run_peer --sign --privkey-pem "$work/peer.key" --output "$work/message-peer.xml" \
    "$work/message-template.xml"
msgPeer=$peer msgPeerRss=$peerRss
run_reference "$message"
msgRefFaults=$refFaults
# What the GOST digest alone takes of the canonical form: openssl's rate on 32 copies of it
# (its start, with the engine, left out by timing it on nothing as well).
xmllint --exc-c14n "$message" >"$work/message.c14n"
for _ in $(seq 32); do cat "$work/message.c14n"; done >"$work/message.c14n.32"
digestMs="" emptyMs=""
for _ in $(seq "$repeat"); do
    started=$(date +%s%N)
    openssl dgst -md_gost12_256 "$work/message.c14n.32" >/dev/null
    ms=$(awk -v a="$started" -v b="$(date +%s%N)" 'BEGIN { print (b - a) / 1e6 }')
    digestMs=$(awk -v a="$digestMs" -v b="$ms" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }')
    started=$(date +%s%N)
    openssl dgst -md_gost12_256 /dev/null >/dev/null
    ms=$(awk -v a="$started" -v b="$(date +%s%N)" 'BEGIN { print (b - a) / 1e6 }')
    emptyMs=$(awk -v a="$emptyMs" -v b="$ms" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }')
done
digestMs=$(awk -v a="$digestMs" -v b="$emptyMs" 'BEGIN { d = (a - b) / 32; print (d > 0 ? d : 0) }')
rm -f "$work/message.c14n.32"
for type in gost detached; do
    request "$work/message-$type.json" signature "$(python3 -c '
import json, sys
xml = {"type": sys.argv[2]}
if sys.argv[2] == "detached":
    xml["referenceURI"] = "SIGNED_BY_CONSUMER"
print(json.dumps({"files": [{"id": "message", "path": sys.argv[1]}], "type": "xmldsig",
                  "xml": xml,
                  "certificate": {"content": sys.argv[3], "contentEncoding": "base64"}}))
' "$message" "$type" "$der64")"
    run_host "$work/message-$type.json" "$work/message.sgn.xml"
    [ "$type" = gost ] && messageGost=$best
    [ "$type" = detached ] && check_smev_digest "$work/message.sgn.xml" "$message"
    row "SMEV-like \"$type\" vs xmlsec1" "$msgSize" "$best" "$msgPeer" "$rss" "$msgPeerRss" \
        "$msgPeer" "$msgPeerRss" "$faults" "$msgRefFaults" 1.5 99
done
digestShare=$(awk -v d="$digestMs" -v h="$messageGost" 'BEGIN { printf "%.0f%% (%.1f of %.1f ms)", 100 * d / h, d, h }')

load=$(cut -d' ' -f1-3 /proc/loadavg)
printf '%s\n' "${rows[@]}" | awk -v load="$load" -v cases=3 -v share="$digestShare" '
BEGIN { FS = "\t" }
{
    # The case text holds spaces: the numbers are the last eleven fields.
    count = split($0, words, " ")
    name = words[1]
    for (w = 2; w <= count - 11; ++w) name = name " " words[w]
    mib[NR] = words[count - 10]; host[NR] = words[count - 9]; ref[NR] = words[count - 8]
    rss[NR] = words[count - 7]; refRss[NR] = words[count - 6]; names[NR] = name
    peer[NR] = words[count - 5]; peerRss[NR] = words[count - 4]
    faults[NR] = words[count - 3]; refFaults[NR] = words[count - 2]
    timeGoal[NR] = words[count - 1]; rssGoal[NR] = words[count]
}
END {
    printf "%-36s %5s %8s %8s %6s %8s %8s %6s %5s %8s %8s %7s %7s\n", "case", "MiB", "host ms",
        "ref ms", "time", "host RSS", "ref RSS", "RSS", "goals", "xmlsec", "xmlsec", "flt/MiB",
        "ref"
    # The SMEV-like rows come last; the size rows are the ones before them.
    sized = NR - 2
    for (i = 1; i <= NR; ++i) {
        t = host[i] / ref[i]; m = rss[i] / refRss[i]
        printf "%-36s %5.1f %8.1f %8.1f %5.2fx %7.1fM %7.1fM %5.2fx %5s %8.1f %7.1fM %7.0f %7.0f\n",
            names[i], mib[i], host[i], ref[i], t, rss[i] / 1024, refRss[i] / 1024, m,
            (t <= timeGoal[i] && m <= rssGoal[i]) ? "ok" : "OVER", peer[i], peerRss[i] / 1024,
            faults[i] / mib[i], refFaults[i] / mib[i]
    }
    if (sized > cases) {
        print ""
        print "cost of the last size against the first, scaled by the sizes (linear = 1.00):"
        for (i = sized - cases + 1; i <= sized; ++i) {
            j = i - (sized - cases)
            scale = mib[i] / mib[j]
            printf "%-36s time %5.2f  RSS %5.2f  (%.1f / %.1f MiB: %.2fx the time, %.2fx the RSS)\n",
                names[i], host[i] / host[j] / scale, rss[i] / rss[j] / scale, mib[i], mib[j],
                host[i] / host[j], rss[i] / rss[j]
        }
    }
    print ""
    print "the GOST digest of the SMEV-like message'"'"'s canonical form (openssl dgst alone): " share
    print "of the host'"'"'s \"gost\" time"
    print "ref: xmllint --exc-c14n | openssl dgst -md_gost12_256 on the same file (SMEV-like rows:"
    print "xmlsec1 --sign of the message as an enveloped template, RSA-SHA256); ref RSS: peak"
    print "resident size of xmllint --exc-c14n alone (/usr/bin/time -f %M); host RSS: the host"
    print "process peak; flt/MiB: minor page faults per MiB of the document, the host'"'"'s with"
    print "nmh-client'"'"'s, beside xmllint --exc-c14n'"'"'s; xmlsec: xmlsec1 --sign of the document as an"
    print "enveloped template, on the verification row xmlsec1 --verify of its output, for"
    print "comparison only; the \"gost\" DigestValue was checked against the reference'"'"'s digest,"
    print "the \"detached\" one against the digest of the SMEV form the tests'"'"' script writes;"
    print "times: fastest run; load average at the end: " load
}'
