#!/usr/bin/env bash
# Transport benchmark of a native-messaging host: in one run, through HOST_PROGRAM and through
# nmh-passthrough (which only copies frames back), it times
#   (a) an echo of 9 MiB (a chunked reply) and
#   (b) a chunked request of 50 MiB carrying one document (and of 10 MiB, to show that the
#       host's peak resident size does not follow the document's size),
# and prints the times, the ratio to the pass-through, and the host's peak resident size.
# Usage: bench/nmh_transport.sh HOST_PROGRAM [HOST-ARGUMENTS ...]
# NMH_BENCH_REPEAT (default 3) runs of each; the fastest time and the largest size are shown.
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 HOST_PROGRAM [HOST-ARGUMENTS ...]" >&2
    exit 2
fi
host=$(realpath "$1")
shift
host_args=("$@")
if [ ! -x "$host" ]; then
    echo "$0: no host program at $host" >&2
    exit 2
fi
repeat=${NMH_BENCH_REPEAT:-3}

source "$(dirname "$0")/host_bench.sh"
bench_tools "$host" nmh-client nmh-passthrough
client="$bin_dir/nmh-client"
passthrough="$bin_dir/nmh-passthrough"

# The host runs as a fresh user: its own home, data, runtime and temporary folders.
bench_user

mib=$((1024 * 1024))

# Runs nmh-client `repeat` times; prints "<best requestMs> <largest peakRssKiB>" or "failed".
measure() {
    local best="" rss=0 ms kib
    for _ in $(seq "$repeat"); do
        if ! "$client" --summary --time --timeout 300 "$@" >"$work/out" 2>"$work/err"; then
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

through_host() {
    if [ ${#host_args[@]} -gt 0 ]; then
        measure --host "$host" "$@" -- "${host_args[@]}"
    else
        measure --host "$host" "$@"
    fi
}

through_passthrough() {
    measure --host "$passthrough" --passthrough "$@"
}

echo_bytes=$((9 * mib))
large_document=$((50 * mib))
small_document=$((10 * mib))

read -r echo_host echo_host_rss <<<"$(through_host --echo-bytes "$echo_bytes")" || true
read -r echo_pass echo_pass_rss <<<"$(through_passthrough --echo-bytes "$echo_bytes")" || true
read -r doc_host doc_host_rss <<<"$(through_host --document-bytes "$large_document")" || true
read -r doc_pass doc_pass_rss <<<"$(through_passthrough --document-bytes "$large_document")" || true
read -r small_host small_host_rss <<<"$(through_host --document-bytes "$small_document")" || true
read -r small_pass small_pass_rss <<<"$(through_passthrough --document-bytes "$small_document")" ||
    true

awk -v mib="$mib" \
    -v eh="$echo_host" -v ehr="${echo_host_rss:-0}" -v ep="$echo_pass" -v epr="${echo_pass_rss:-0}" \
    -v dh="$doc_host" -v dhr="${doc_host_rss:-0}" -v dp="$doc_pass" -v dpr="${doc_pass_rss:-0}" \
    -v sh="$small_host" -v shr="${small_host_rss:-0}" -v sp="$small_pass" \
    -v spr="${small_pass_rss:-0}" \
    -v eb="$echo_bytes" -v db="$large_document" -v sb="$small_document" '
function ok(flag) { return flag ? "ok" : "OVER" }
function row(name, bytes, host, pass, hostRss, passRss, rssNote,    ratio, verdict) {
    if (host == "failed" || pass == "failed" || host == "" || pass == "") {
        if (host == "") host = "failed"
        if (pass == "") pass = "failed"
        printf "%-26s %8.1f %10s %10s %7s %-6s %10s %10s  %s\n", name, bytes / mib, host, pass,
            "-", "-", "-", "-", rssNote
        return
    }
    ratio = host / pass
    printf "%-26s %8.1f %10.1f %10.1f %6.2fx %-6s %10.1f %10.1f  %s\n", name, bytes / mib, host,
        pass, ratio, ok(ratio <= 2), hostRss / 1024, passRss / 1024, rssNote
}
BEGIN {
    printf "%-26s %8s %10s %10s %7s %-6s %10s %10s  %s\n", "case", "MiB", "host ms",
        "pass ms", "ratio", "(<=2x)", "host RSS", "pass RSS", "host RSS check"
    echoNote = "-"
    if (ehr > 0 && eh != "failed")
        echoNote = sprintf("%.2fx payload %s (<=6x)", ehr * 1024 / eb, ok(ehr * 1024 <= 6 * eb))
    row("(a) echo, chunked reply", eb, eh, ep, ehr, epr, echoNote)
    growth = (dhr - shr) * 1024
    docNote = "-"
    if (dhr > 0 && shr > 0 && dh != "failed" && sh != "failed")
        docNote = sprintf("%+.1f MiB for +%.0f MiB of document %s", growth / mib,
            (db - sb) / mib, ok(growth <= (db - sb) / 4))
    row("(b) document request", db, dh, dp, dhr, dpr, docNote)
    row("(b) document request", sb, sh, sp, shr, spr, "reference size")
    print "times: exchange only (fastest run); RSS: peak resident size in MiB (largest run)"
}'

# Minor page faults per MiB of echo, counted by time(1) around each program: a 9 MiB echo
# less a 100-byte one, so that the start-up's own faults do not count.
faults() { # PROGRAM-AND-ITS-ARGUMENTS... (after the client's own options)
    local bytes=$1 mode=$2
    shift 2
    "$client" --host /usr/bin/time $mode --summary --echo-bytes "$bytes" \
        -- -f "%R" -o "$work/faults" "$@" >/dev/null 2>&1 && tail -n 1 "$work/faults" || echo ""
}
host_run=("$host" "${host_args[@]:-chrome-extension://nmh-client/}")
host_large=$(faults "$echo_bytes" "" "${host_run[@]}")
host_small=$(faults 100 "" "${host_run[@]}")
pass_large=$(faults "$echo_bytes" --passthrough "$passthrough")
pass_small=$(faults 100 --passthrough "$passthrough")
awk -v hl="$host_large" -v hs="$host_small" -v pl="$pass_large" -v ps="$pass_small" \
    -v mib="$((echo_bytes / mib))" 'BEGIN {
    if (hl == "" || hs == "" || pl == "" || ps == "") { print "page faults: not counted"; exit }
    printf "page faults per MiB of the echo: host %.0f, pass-through %.0f\n",
        (hl - hs) / mib, (pl - ps) / mib
}'

if [ -s "$work/failures" ]; then
    cat "$work/failures" >&2
    exit 1
fi
