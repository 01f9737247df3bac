#!/usr/bin/env bash
# Start-up benchmark of a native-messaging host: in one run, the whole life of a host that a
# browser starts for one request (start, the start-up frames, one small echo, end of input,
# exit), timed from the client's start of the host to its exit, next to one
# `openssl cms -sign` process with the GOST engine signing a small file, timed from its start
# to its exit. Prints the median and the fastest of each side, their ratio (medians, at most
# 4x), and the minor page faults of one run of each.
# Usage: bench/host_start.sh HOST_PROGRAM
# START_BENCH_REPEAT (default 15) runs of each, taken in turns.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 HOST_PROGRAM" >&2
    exit 2
fi
repeat=${START_BENCH_REPEAT:-15}
source "$(dirname "$0")/host_bench.sh"
bench_tools "$1" nmh-client
client="$bin_dir/nmh-client"
origin="chrome-extension://nmh-client/"

bench_user
openssl req -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -subj "/CN=Start bench" \
    -days 30 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
printf 'a small document\n' >"$work/doc.txt"

sign_command=(openssl cms -sign -binary -in "$work/doc.txt" -signer "$work/cert.pem"
    -inkey "$work/key.pem" -outform DER -out "$work/doc.sig" -nosmimecap)
sign() {
    "${sign_command[@]}"
}

host_life() {
    "$client" --host "$host" --summary --time --echo-bytes 100 >"$work/out" 2>"$work/err"
}

: >"$work/host.ms"
: >"$work/openssl.ms"
for _ in $(seq "$repeat"); do
    # The client times the host's life itself, from starting it to its exit.
    if ! host_life || ! grep -q '"code":"0"' "$work/out"; then
        bench_failed "the host's run failed"
        break
    fi
    grep -o '"totalMs":[0-9.eE+-]*' "$work/err" | tail -n 1 | cut -d: -f2 >>"$work/host.ms"
    started=$(date +%s%N)
    if ! sign; then
        bench_failed "openssl cms -sign failed"
        break
    fi
    awk -v a="$started" -v b="$(date +%s%N)" 'BEGIN { print (b - a) / 1e6 }' >>"$work/openssl.ms"
done

# The minor page faults of one more run of each, counted by time(1) around the process.
host_faults=$("$client" --host /usr/bin/time --summary --echo-bytes 100 \
    -- -f "%R" -o "$work/host.faults" "$host" "$origin" >/dev/null 2>&1 &&
    tail -n 1 "$work/host.faults" || echo "-")
openssl_faults=$(/usr/bin/time -f "%R" -o "$work/openssl.faults" "${sign_command[@]}" &&
    tail -n 1 "$work/openssl.faults" || echo "-")

if [ -s "$work/failures" ]; then
    cat "$work/failures" >&2
    exit 1
fi

stats() { # FILE: "<median> <fastest>"
    sort -g "$1" | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        print m, v[1] }'
}
read -r host_median host_fastest <<<"$(stats "$work/host.ms")"
read -r openssl_median openssl_fastest <<<"$(stats "$work/openssl.ms")"

awk -v hm="$host_median" -v hf="$host_fastest" -v om="$openssl_median" \
    -v of="$openssl_fastest" -v hp="$host_faults" -v op="$openssl_faults" -v n="$repeat" '
BEGIN {
    ratio = hm / om
    printf "%-34s %10s %10s %12s\n", "case", "median ms", "fastest ms", "page faults"
    printf "%-34s %10.1f %10.1f %12s\n", "host: start, frames, echo, exit", hm, hf, hp
    printf "%-34s %10.1f %10.1f %12s\n", "openssl cms -sign (GOST engine)", om, of, op
    printf "ratio (medians) %.2fx %s (<=4x), fastest %.2fx; %d runs of each\n", ratio,
        ratio <= 4 ? "ok" : "OVER", hf / of, n
}'
