#!/usr/bin/env bash
# install-deps.sh while another apt holds the package manager's locks: it says that it waits,
# waits and succeeds. apt runs on a private copy of its state (lists, cache, dpkg status and
# their locks) with no sources, so the test changes nothing of the machine's and needs no
# network; dpkg-query reads a second copy of the status that lacks one package, so the script
# finds that package missing and goes to apt. The locks are held as apt holds them (fcntl
# record locks; flock(1) locks are invisible to apt) until the script says that it waits.
# Usage: install_deps_lock_test.sh
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: install-deps runs apt as root only"
    exit 77
fi
if [ ! -f "$src/tests/browser/node_modules/playwright-core/package.json" ]; then
    # Without it the script would fetch Playwright from the npm registry.
    echo "SKIP: playwright-core is not installed in tests/browser"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/install-deps-lock.XXXXXX")
holders=()
cleanup() {
    for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# apt's private state: the machine's dpkg status, no lists, no sources.
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/dpkg" \
    "$work/apt/sources.list.d" "$work/query"
cp /var/lib/dpkg/status "$work/apt/dpkg/status"
[ -f /var/lib/apt/extended_states ] && cp /var/lib/apt/extended_states "$work/apt/extended_states"
: >"$work/apt/sources.list"
touch "$work/apt/lists/lock" "$work/apt/dpkg/lock-frontend" "$work/apt/dpkg/lock"
cat >"$work/apt.conf" <<CONF
Dir::State::Lists "$work/apt/lists";
Dir::State::status "$work/apt/dpkg/status";
Dir::State::extended_states "$work/apt/extended_states";
Dir::Cache "$work/apt/cache";
Dir::Log "$work/apt/log";
Dir::Etc::sourcelist "$work/apt/sources.list";
Dir::Etc::sourceparts "$work/apt/sources.list.d";
CONF
# What dpkg-query reads: the same status without the package "time".
awk 'BEGIN { RS = ""; ORS = "\n\n" } $0 !~ /^Package: time\n/' /var/lib/dpkg/status \
    >"$work/query/status"
grep -q '^Package: time$' "$work/apt/dpkg/status" || { echo "FAIL: time is not installed"; exit 1; }

# Holds an fcntl lock on FILE, as another apt would, until the file RELEASE exists (at most
# ten minutes); returns once the lock is held.
hold() { # FILE RELEASE
    python3 -c '
import fcntl, os, sys, time
with open(sys.argv[1], "r+") as lock:
    fcntl.lockf(lock, fcntl.LOCK_EX)
    print("held", flush=True)
    deadline = time.monotonic() + 600
    while not os.path.exists(sys.argv[2]) and time.monotonic() < deadline:
        time.sleep(0.05)
' "$1" "$2" >"$2.held" &
    holders+=($!)
    until [ -s "$2.held" ]; do sleep 0.1; done
}

# Waits until the script's output holds TEXT or the script has ended.
await() { # TEXT
    until grep -qF -- "$1" "$work/output" 2>/dev/null || [ -s "$work/status" ]; do sleep 0.1; done
}

hold "$work/apt/lists/lock" "$work/release-lists"
hold "$work/apt/dpkg/lock-frontend" "$work/release-frontend"
(
    status=0
    APT_CONFIG=$work/apt.conf DPKG_ADMINDIR=$work/query INSTALL_DEPS_LOCK_TIMEOUT=120 \
        bash "$src/scripts/install-deps.sh" >"$work/output" 2>&1 || status=$?
    echo "$status" >"$work/status"
) &
# Each lock is given up only once the script says that it waits for it, so the test does not
# depend on how fast the script gets there.
await "holds the package lists' lock; waiting for it"
touch "$work/release-lists"
await "Waiting for cache lock"
touch "$work/release-frontend"
until [ -s "$work/status" ]; do sleep 0.1; done
status=$(cat "$work/status")
cat "$work/output"
if [ "$status" -ne 0 ]; then
    echo "FAIL: install-deps.sh ended with $status while another apt held the locks"
    exit 1
fi
grep -qF "holds the package lists' lock; waiting for it" "$work/output" \
    || { echo "FAIL: install-deps.sh did not say that it waits for the lists' lock"; exit 1; }
grep -qF "apt waits for it" "$work/output" \
    || { echo "FAIL: install-deps.sh did not say that apt waits for the lock"; exit 1; }
grep -qF "Waiting for cache lock" "$work/output" \
    || { echo "FAIL: apt did not wait for the package manager's lock"; exit 1; }
echo "install-deps.sh waited for the locks another apt held and succeeded"
