#!/usr/bin/env bash
# The README's command blocks, run as they stand, one after the other in one shell, as a person
# would in the source folder once `build` is built: in a private folder that mirrors the source
# tree, with a private home, no display and a copy of the built programs as build/bin (the host
# keeps its data beside its program). A block after the line
# "<!-- not run by the README test: <reason> -->" is left out: it needs root, a display, the
# network, or builds the tree. Usage: readme_commands_test.sh BUILD_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/readme-commands.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work/home TMPDIR=$work/tmp
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM OPENSSL_CONF SSL_CERT_FILE SSL_CERT_DIR \
    ORVALEN_WINCRYPT_ROOT ORVALEN_SOFTTOKEN_ROOT ORVALEN_REGISTRY_ROOT ORVALEN_RUTOKEN_LIBRARY \
    ORVALEN_JACARTA_LIBRARY ORVALEN_ESMART_LIBRARY
mkdir -p "$HOME" "$TMPDIR" "$work/source/build/bin"

# The source tree, and the build tree with a copy of its programs, not its test executables.
for entry in "$src"/* "$src"/.clang-format; do
    [ "$(basename "$entry")" = build ] || ln -s "$entry" "$work/source/"
done
for entry in "$build"/*; do
    [ "$(basename "$entry")" = bin ] || ln -s "$entry" "$work/source/build/"
done
# `cmake --install` writes its list of files into the real build tree, made or not yet.
ln -sfn "$build/install_manifest.txt" "$work/source/build/install_manifest.txt"
cd "$build/bin"
cp -r plugin modules config.json style.css localization.qm nmh-client nmh-passthrough \
    wincrypt-admin softtoken-admin dump-decoder ./*.so "$work/source/build/bin/"

# The blocks: the lines between "```sh" and "```", those after a skip marker left out.
awk -v out="$work/commands.sh" -v skipped="$work/skipped" '
    /^<!-- not run by the README test: .* -->$/ { skip = 1; print > skipped; next }
    /^```sh$/ { inside = 1; next }
    /^```$/ && inside { inside = 0; skip = 0; print "" > out; next }
    inside && !skip { print > out }
    inside && skip { next }
    NF && !inside { skip = skip && /^<!--/ }
' "$src/README.md"
[ -s "$work/commands.sh" ] || { echo "FAIL: no command blocks in the README"; exit 1; }

cd "$work/source"
status=0
bash -euo pipefail "$work/commands.sh" >"$work/output" 2>&1 </dev/null || status=$?
cat "$work/output"
if [ "$status" -ne 0 ]; then
    echo "FAIL: the README's commands ended with exit code $status"
    exit 1
fi
expect() { # TEXT WHAT
    grep -qF -- "$1" "$work/output" || { echo "FAIL: $2 (no \"$1\" in the output)"; exit 1; }
}
[ "$(grep -c '^CMS Verification successful$' "$work/output")" -eq 2 ] \
    || { echo "FAIL: openssl did not verify both signatures"; exit 1; }
expect '"id":"by-path","module":"crypto","method":"signature","code":"0"' "the signature by path"
expect 'Rutoken ECP 0A0B0C01' "the soft token is listed"
expect '"method":"certificates","code":"0"' "the token's certificates are listed"
[ -s "$work/source/document.txt.sig" ] || { echo "FAIL: no signature beside the document"; exit 1; }
# The removal leaves nothing of the host in the prefix.
if [ -e "$HOME/.local/lib/orvalen-plugin" ] || [ -e "$HOME/.local/bin/wincrypt-admin" ]; then
    echo "FAIL: the removal left $(find "$HOME/.local/lib" "$HOME/.local/bin" 2>/dev/null | head -n 3)"
    exit 1
fi
echo "the README's commands ran; left out: $(wc -l <"$work/skipped") blocks"
