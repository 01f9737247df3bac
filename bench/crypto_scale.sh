#!/usr/bin/env bash
# How the host's costs grow with a person's world: for each size N, N GOST certificates in
# "my", each bound to a container of its own in one CSP, made with the admin tool. In one run
# it prints, per size, the host CPU time of the container walk (the listing with the
# "provider" option), of the plain certificates listing, and of one signature, one
# certificateFields and one verifySignature that name their own certificate, then the growth
# of each from one size to the next.
# Usage: bench/crypto_scale.sh HOST_PROGRAM [SIZE ...]   (default sizes 10 100 1000; add
# 10000 for the largest world, which takes some minutes to make)
# SCALE_BENCH_REPEAT (default 3) runs of each case; the smallest CPU time counts.
# SCALE_BENCH_REQUESTS (default 10) identical single-certificate requests per run.
# SCALE_BENCH_ADMIN names another wincrypt-admin to make the worlds with (to measure an older
# host in the same worlds).
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 HOST_PROGRAM [SIZE ...]" >&2
    exit 2
fi
host_program=$1
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10 100 1000)
repeat=${SCALE_BENCH_REPEAT:-3}
requests=${SCALE_BENCH_REQUESTS:-10}
source "$(dirname "$0")/host_bench.sh"
bench_tools "$host_program" nmh-client wincrypt-admin
client="$bin_dir/nmh-client"
admin=${SCALE_BENCH_ADMIN:-$bin_dir/wincrypt-admin}
bench_user
provider="Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"

# One key signs every certificate (each self-signed, so that nothing else is needed to trust
# it); openssl ca makes them all in one run.
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$work/key.pem" 2>/dev/null
openssl req -new -key "$work/key.pem" -subj "/CN=Scale bench" -out "$work/req.pem"
cat >"$work/ca.cnf" <<'EOF'
[ca]
default_ca = bench
[bench]
database = index.txt
serial = serial
new_certs_dir = certs
default_md = md_gost12_256
policy = anything
unique_subject = no
default_days = 30
email_in_dn = no
[anything]
commonName = supplied
[ext]
keyUsage = critical,digitalSignature,nonRepudiation
EOF

# A world of N certificates in its own stand-in root; the named certificate is the first.
make_world() { # N
    local n=$1 dir=$work/world-$1
    mkdir -p "$dir/certs"
    : >"$dir/index.txt"
    echo 01 >"$dir/serial"
    (cd "$dir" && seq "$n" | sed "s|.*|$work/req.pem|" | xargs openssl ca -config "$work/ca.cnf" \
        -batch -notext -selfsign -keyfile "$work/key.pem" -extensions ext -outdir certs \
        -infiles >/dev/null 2>"$dir/ca.err")
    export ORVALEN_WINCRYPT_ROOT=$dir/root
    "$admin" add-provider --name "$provider" --type 80 --key gost2012_256 --version 5.0 \
        >/dev/null
    # shellcheck disable=SC2016
    ls "$dir/certs" | sed 's/\.pem$//' | xargs -P 4 -I{} sh -c '
        "$0" create-container --provider "$1" --name "box{}" --key-file "$2" >/dev/null &&
        "$0" add-certificate --store my --certificate "$3/{}.pem" --provider "$1" \
            --container "box{}" >/dev/null' "$admin" "$provider" "$work/key.pem" "$dir/certs"
    local named
    named=$(ls "$dir/certs" | sed -n 1p)
    cp "$dir/certs/$named" "$dir/named.pem"
}

# The requests of one world, each in its own file.
make_requests() { # N
    local dir=$work/world-$1 count=$requests
    printf 'scale bench document\n' >"$dir/document.txt"
    openssl cms -sign -binary -in "$dir/document.txt" -signer "$dir/named.pem" \
        -inkey "$work/key.pem" -outform DER -out "$dir/document.sig" -nosmimecap
    python3 - "$dir" "$count" <<'PY'
import base64, json, subprocess, sys
folder, count = sys.argv[1], int(sys.argv[2])
der = subprocess.run(["openssl", "x509", "-in", folder + "/named.pem", "-outform", "DER"],
                     check=True, capture_output=True).stdout
certificate = {"content": base64.b64encode(der).decode(), "contentEncoding": "base64"}
def b64(path):
    return {"content": base64.b64encode(open(path, "rb").read()).decode(),
            "contentEncoding": "base64"}
def request(name, method, data, profile=None, copies=0):
    # Copies carry ids of their own: the host drops a repeated message.
    if copies:
        for i in range(1, copies + 1):
            request("%s-%d" % (name, i), method, data, profile)
        return
    meta = {"format": {"type": "message", "version": "1.0.0.0"},
            "content": {"type": "application/json", "charset": "utf8", "transferEncoding": ""}}
    if profile:
        meta["profile"] = profile
    json.dump({"id": name, "module": {"type": "crypto", "version": "1.0.0.0"},
               "method": {"type": method, "data": json.dumps(data), "result": ""},
               "meta": meta}, open("%s/%s.json" % (folder, name), "w"))
json.dump({"id": "echo", "module": {"type": "system", "version": "1.0.0.0"},
           "method": {"type": "echo", "data": "scale", "result": ""},
           "meta": {"format": {"type": "message", "version": "1.0.0.0"},
                    "content": {"type": "application/json", "charset": "utf8",
                                "transferEncoding": ""}}}, open(folder + "/echo.json", "w"))
request("walk", "certificates", {"store": "my"}, {"provider": "true"})
request("listing", "certificates", {"store": "my"})
request("signature", "signature", {"files": [{"id": "doc", "content": b64(
    folder + "/document.txt")["content"], "contentEncoding": "base64"}], "type": "detached",
    "certificate": certificate}, copies=count)
request("fields", "certificateFields", {"certificate": certificate,
                                         "fields": ["subject", "thumbprint"]}, copies=count)
request("verify", "verifySignature", {"type": "detached", "certificate": certificate,
                                       "content": b64(folder + "/document.txt"),
                                       "signature": b64(folder + "/document.sig")},
        copies=count)
PY
}

# One host per run, driven by nmh-client one request at a time; the host's CPU time (the
# run time of its threads, to the nanosecond) is read around each measured request. Every
# measured request must answer code 0. Prints "<case> <seconds per request>" lines.
cat >"$work/drive.py" <<'PY'
import glob, json, os, subprocess, sys, time
client, host, folder, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
log = open(os.path.join(folder, "host.log"), "wb")
talk = subprocess.Popen([client, "--host", host, "--timeout", "600", "-"],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)


def host_pid():
    while True:
        for children in glob.glob("/proc/%d/task/*/children" % talk.pid):
            pids = open(children).read().split()
            if pids:
                return int(pids[0])
        assert talk.poll() is None, "the client ended"
        time.sleep(0.01)


def cpu(pid):
    total = 0
    for stat in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            total += int(open(stat).read().split()[0])
        except (OSError, IndexError, ValueError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def ask(name, ident):
    request = json.load(open(os.path.join(folder, name + ".json")))
    request["id"] = ident
    talk.stdin.write(json.dumps(request).encode() + b"\n")
    talk.stdin.flush()
    while True:
        line = talk.stdout.readline()
        assert line, "the host ended before it answered " + ident
        if line.startswith(b"{"):
            reply = json.loads(line)
            if reply.get("id") == ident:
                assert reply.get("code") == "0", (name, reply.get("code"), reply.get("error"))
                return


pid = host_pid()
ask("echo", "warm")
ask("fields-1", "warm-fields")
for case, copies in (("walk", 0), ("listing", 0), ("signature", count), ("fields", count),
                     ("verify", count)):
    if copies:
        ask(case + "-1", "warm-" + case)
    names = [case + "-%d" % i for i in range(1, copies + 1)] if copies else [case]
    started = cpu(pid)
    for index, name in enumerate(names):
        ask(name, "%s-%d" % (case, index))
    print(case, "%.6f" % ((cpu(pid) - started) / len(names)))
talk.stdin.close()
talk.wait(timeout=600)
PY

# The smallest CPU time of `repeat` host runs, per case, as "<walk> <listing> <signature>
# <fields> <verify>"; "failed" for every case when a run fails.
measure() { # DIR
    local dir=$1
    declare -A best=()
    local case seconds
    for _ in $(seq "$repeat"); do
        if ! python3 "$work/drive.py" "$client" "$host" "$dir" "$requests" >"$work/out" \
            2>"$work/err"; then
            bench_failed "$dir: a run failed"
            echo failed failed failed failed failed
            return
        fi
        while read -r case seconds; do
            best[$case]=$(bench_fastest "${best[$case]:-}" "$seconds")
        done <"$work/out"
    done
    echo "${best[walk]} ${best[listing]} ${best[signature]} ${best[fields]} ${best[verify]}"
}

cases=(walk listing signature fields verify)
results=()
for n in "${sizes[@]}"; do
    make_world "$n"
    make_requests "$n"
    dir=$work/world-$n
    row=("$n" $(measure "$dir"))
    results+=("${row[*]}")
    rm -rf "$dir/root"
done

printf '%-8s' "size"
for c in "${cases[@]}"; do printf ' %12s' "$c s"; done
printf '\n'
for line in "${results[@]}"; do
    read -r -a v <<<"$line"
    printf '%-8s' "${v[0]}"
    for i in 1 2 3 4 5; do printf ' %12s' "${v[$i]}"; done
    printf '\n'
done
printf 'growth from one size to the next:\n'
for ((k = 1; k < ${#results[@]}; k++)); do
    read -r -a a <<<"${results[$((k - 1))]}"
    read -r -a b <<<"${results[$k]}"
    printf '%-8s' "${a[0]}>${b[0]}"
    for i in 1 2 3 4 5; do
        awk -v x="${a[$i]}" -v y="${b[$i]}" 'BEGIN {
            if (x == "failed" || y == "failed") printf " %12s", "-"
            else if (x + 0 < 0.0005) printf " %12s", "(too small)"
            else printf " %11.2fx", y / x }'
    done
    printf '\n'
done
echo "times: host CPU seconds per request (the run time of the host's threads around it);"
echo "single-certificate requests are the mean of $requests identical ones after one of"
echo "their kind, in one host; the smallest of $repeat runs. Goals: walk and listing about"
echo "12x or less per tenfold size; the three single-certificate requests at most 2x from"
echo "the smallest to the largest size."

if [ -s "$work/failures" ]; then
    cat "$work/failures" >&2
    exit 1
fi
