#!/usr/bin/env bash
# Hash benchmark of the host: in one run, a document of 100 MiB hashed with GOST R 34.11-2012
# (256 bits) through a running HOST_PROGRAM,
#   (a) given by path and
#   (b) sent as the chunked document of the request,
# next to `openssl dgst -md_gost12_256` with the GOST engine on the same file, and (b) next to
# nmh-passthrough copying the same frames; 10 MiB runs of both show whether the host's peak
# resident size follows the document. SHA-256 and SHA-512 by path are shown next to
# `openssl dgst -sha256` and `-sha512`.
# Usage: bench/crypto_hash.sh HOST_PROGRAM
# HASH_BENCH_REPEAT (default 3) runs of each; the fastest time and the largest size are shown.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 HOST_PROGRAM" >&2
    exit 2
fi
repeat=${HASH_BENCH_REPEAT:-3}
source "$(dirname "$0")/host_bench.sh"
bench_tools "$1" nmh-client nmh-passthrough wincrypt-admin
client="$bin_dir/nmh-client"
passthrough="$bin_dir/nmh-passthrough"
admin="$bin_dir/wincrypt-admin"

# A fresh user with one GOST CSP of type 80, and openssl with the GOST engine.
bench_user
"$admin" add-provider --name "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider" \
    --type 80 --key gost2012_256 --version 5.0 >/dev/null

mib=$((1024 * 1024))
head -c $((100 * mib)) /dev/urandom >"$work/large.bin"
head -c $((10 * mib)) /dev/urandom >"$work/small.bin"

request() { # file data
    python3 - "$@" <<'PY'
import json, sys
path, data = sys.argv[1:3]
json.dump({"id": "hash", "module": {"type": "crypto", "version": "1.0.0.0"},
           "method": {"type": "hash", "data": data, "result": ""},
           "meta": {"format": {"type": "message", "version": "1.0.0.0"},
                    "content": {"type": "application/json", "charset": "utf8",
                                "transferEncoding": ""}}}, open(path, "w"))
PY
}
gost=1.2.643.7.1.1.2.2
for size in large small; do
    request "$work/$size-gost.json" "{\"file\":{\"path\":\"$work/$size.bin\"},\"algorithm\":\"$gost\"}"
    request "$work/$size-sha.json" "{\"file\":{\"path\":\"$work/$size.bin\"},\"algorithm\":\"sha256\"}"
    request "$work/$size-sha512.json" "{\"file\":{\"path\":\"$work/$size.bin\"},\"algorithm\":\"sha512\"}"
done
request "$work/chunked.json" "{\"file\":@document@,\"algorithm\":\"$gost\"}"

# Runs nmh-client `repeat` times; prints "<best requestMs> <largest peakRssKiB>" or "failed".
# A host run must answer code 0.
measure() { # program check-code arguments...
    local program=$1 check=$2 best="" rss=0 ms kib
    shift 2
    for _ in $(seq "$repeat"); do
        if ! "$client" --host "$program" --summary --time --timeout 600 "$@" >"$work/out" \
            2>"$work/err" || { [ "$check" = yes ] && ! grep -q '"code":"0"' "$work/out"; }; then
            echo "failed"
            bench_failed "nmh-client $* failed"
            return
        fi
        read -r ms kib <<<"$(bench_time "$work/err")"
        best=$(bench_fastest "$best" "$ms")
        [ "$kib" -gt "$rss" ] && rss=$kib
    done
    echo "$best $rss"
}

# The fastest of `repeat` runs of openssl dgst, in milliseconds.
openssl_ms() { # digest file
    local best="" started ms
    for _ in $(seq "$repeat"); do
        started=$(date +%s%N)
        openssl dgst "$1" "$2" >/dev/null
        ms=$(awk -v a="$started" -v b="$(date +%s%N)" 'BEGIN { print (b - a) / 1e6 }')
        best=$(bench_fastest "$best" "$ms")
    done
    echo "$best"
}

results=()
for size in large small; do
    read -r path_ms path_rss <<<"$(measure "$host" yes "$work/$size-gost.json")" || true
    read -r chunk_ms chunk_rss <<<"$(measure "$host" yes --document-file "$work/$size.bin" \
        --document-request "$work/chunked.json")" || true
    read -r pass_ms _ <<<"$(measure "$passthrough" no --passthrough \
        --document-file "$work/$size.bin" --document-request "$work/chunked.json")" || true
    read -r sha_ms sha_rss <<<"$(measure "$host" yes "$work/$size-sha.json")" || true
    read -r sha512_ms sha512_rss <<<"$(measure "$host" yes "$work/$size-sha512.json")" || true
    results+=("$size" "${path_ms:-failed}" "${path_rss:-0}" "${chunk_ms:-failed}"
        "${chunk_rss:-0}" "${pass_ms:-failed}" "${sha_ms:-failed}" "${sha_rss:-0}"
        "$(openssl_ms -md_gost12_256 "$work/$size.bin")"
        "$(openssl_ms -sha256 "$work/$size.bin")"
        "${sha512_ms:-failed}" "${sha512_rss:-0}" "$(openssl_ms -sha512 "$work/$size.bin")")
done

awk -v mib="$mib" -v r="${results[*]}" '
function ok(flag) { return flag ? "ok" : "OVER" }
function num(x) { return x == "failed" ? -1 : x + 0 }
BEGIN {
    n = split(r, v, " ")
    for (i = 0; i < n / 13; i++) {
        s = v[i * 13 + 1]
        path[s] = num(v[i * 13 + 2]); pathRss[s] = v[i * 13 + 3]
        chunk[s] = num(v[i * 13 + 4]); chunkRss[s] = v[i * 13 + 5]
        pass[s] = num(v[i * 13 + 6]); sha[s] = num(v[i * 13 + 7]); shaRss[s] = v[i * 13 + 8]
        gostRef[s] = v[i * 13 + 9] + 0; shaRef[s] = v[i * 13 + 10] + 0
        sha512[s] = num(v[i * 13 + 11]); sha512Rss[s] = v[i * 13 + 12]
        sha512Ref[s] = v[i * 13 + 13] + 0
    }
    printf "%-34s %5s %10s %10s %7s %-7s %9s\n", "case", "MiB", "host ms", "ref ms", "ratio",
        "target", "host RSS"
    for (k = 1; k <= 2; k++) {
        s = k == 1 ? "large" : "small"; m = k == 1 ? 100 : 10
        if (path[s] >= 0)
            printf "%-34s %5d %10.1f %10.1f %6.2fx %-7s %8.1fM\n", "(a) GOST 2012-256 by path", m,
                path[s], gostRef[s], path[s] / gostRef[s], ok(path[s] <= 1.1 * gostRef[s]),
                pathRss[s] / 1024
        else printf "%-34s %5d failed\n", "(a) GOST 2012-256 by path", m
        if (chunk[s] >= 0 && pass[s] >= 0)
            printf "%-34s %5d %10.1f %10.1f %6.2fx %-7s %8.1fM  (ref: openssl %.1f + passthrough %.1f)\n",
                "(b) GOST 2012-256 chunked", m, chunk[s], gostRef[s] + pass[s],
                chunk[s] / (gostRef[s] + pass[s]), ok(chunk[s] <= 1.3 * gostRef[s] + pass[s]),
                chunkRss[s] / 1024, gostRef[s], pass[s]
        else printf "%-34s %5d failed\n", "(b) GOST 2012-256 chunked", m
        if (sha[s] >= 0)
            printf "%-34s %5d %10.1f %10.1f %6.2fx %-7s %8.1fM\n", "sha256 by path", m, sha[s],
                shaRef[s], sha[s] / shaRef[s], ok(sha[s] <= 1.2 * shaRef[s]), shaRss[s] / 1024
        else printf "%-34s %5d failed\n", "sha256 by path", m
        if (sha512[s] >= 0)
            printf "%-34s %5d %10.1f %10.1f %6.2fx %-7s %8.1fM\n", "sha512 by path", m,
                sha512[s], sha512Ref[s], sha512[s] / sha512Ref[s],
                ok(sha512[s] <= 1.2 * sha512Ref[s]), sha512Rss[s] / 1024
        else printf "%-34s %5d failed\n", "sha512 by path", m
    }
    printf "host RSS growth 10 -> 100 MiB: by path %+.1f MiB, chunked %+.1f MiB\n",
        (pathRss["large"] - pathRss["small"]) / 1024, (chunkRss["large"] - chunkRss["small"]) / 1024
    print "times: request to reply (fastest run); RSS: host peak resident size (largest run)"
}'

if [ -s "$work/failures" ]; then
    cat "$work/failures" >&2
    exit 1
fi
