#!/usr/bin/env bash
# The commands of docs/time-stamps.md for a time-stamp service of one's own, run as they stand
# there, on the built programs in a private folder: the signature request is answered with
# code 0, openssl checks the signature, and `openssl ts -verify` accepts its stamp over the
# signer's signature value. Usage: time_stamp_readme_test.sh BIN_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/time-stamp-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work/home TMPDIR=$work/tmp ORVALEN_WINCRYPT_ROOT=$work/wincrypt
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
mkdir -p "$HOME" "$TMPDIR"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM SSL_CERT_FILE SSL_CERT_DIR
# The host keeps its data beside its program, so it runs from a copy, nmh-client beside it.
mkdir -p "$work/host"
cp "$bin/plugin" "$bin/nmh-client" "$bin/config.json" "$bin/style.css" "$work/host/"
cp -r "$bin/modules" "$work/host/"
cp "$bin"/*.so "$work/host/" 2>/dev/null || true

cd "$work"
bash "$src/examples/set-up-key.sh" "$bin" key >/dev/null
# The block between the page's markers, its indentation taken off.
commands=$(sed -n '/^<!-- time-stamp commands -->$/,/^<!-- end of the time-stamp commands -->$/p' \
    "$src/docs/time-stamps.md" | sed '1d;$d' | sed 's/^    //')
[ -n "$commands" ] || { echo "FAIL: no time-stamp commands in docs/time-stamps.md"; exit 1; }
status=0
# Into a file, not a pipe: the service the commands start in the background keeps what it
# was given open until it ends.
BIN=$work/host SRC=$src bash -euo pipefail -c "$commands" >"$work/output" 2>&1 || status=$?
output=$(cat "$work/output")
echo "$output"
if [ "$status" -ne 0 ]; then
    echo "FAIL: the time-stamp commands ended with exit code $status"
    exit 1
fi
grep -q '"code": "0"' <<<"$output" || { echo "FAIL: the signature request was not answered with code 0"; exit 1; }
grep -q '^Verification: OK$' <<<"$output" || { echo "FAIL: openssl ts -verify did not accept the stamp"; exit 1; }
echo "the time-stamp commands of docs/time-stamps.md: signed with a stamp, openssl ts -verify: OK"
