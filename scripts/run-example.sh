#!/usr/bin/env bash
# The host's main job on the bundled example: in a private temporary HOME and CryptoAPI
# stand-in root it makes a GOST R 34.10-2012 (256) key with a certificate from a test CA,
# installs them with wincrypt-admin, plays one conversation with the real `plugin` through
# nmh-client (start-up frames, providers, certificates of "my", the GOST hash of
# examples/document.txt, its detached signature without the dialog, verifySignature), then
# checks the signature with `openssl cms -verify`. One line per step; exits non-zero at the
# first failed step; leaves nothing outside its temporary folder.
#   run-example.sh            builds the tree first (scripts/build.sh), then runs
#   run-example.sh BIN_DIR    runs the programs already built in BIN_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 1 ]; then
    bin=$(cd "$1" && pwd)
else
    (cd "$root" && bash scripts/build.sh)
    bin=$(cd "$root/${BUILD_DIR:-build}/bin" && pwd)
fi
examples=$root/examples
document=$examples/document.txt

work=$(mktemp -d "${TMPDIR:-/tmp}/plugin-example.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
# Everything the host and the tools write goes below $work.
export HOME=$work/home TMPDIR=$work/tmp ORVALEN_WINCRYPT_ROOT=$work/wincrypt
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
mkdir -p "$HOME" "$TMPDIR"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

# The host keeps its data (configuration, logs) beside its program, so it runs from a copy,
# with the libraries it and its modules find beside it.
mkdir -p "$work/host"
cp "$bin/plugin" "$bin/config.json" "$bin/style.css" "$bin"/lib*.so "$work/host/"
cp -r "$bin/modules" "$work/host/"

if ! setup=$(bash "$examples/set-up-key.sh" "$bin" "$work/key" 2>"$work/set-up.log"); then
    echo "key set-up: failed: $(tail -n 3 "$work/set-up.log")"
    exit 1
fi
export OPENSSL_CONF=$work/key/openssl.cnf
{ read -r provider; read -r container; } <<<"$setup"
echo "0 key: GOST R 34.10-2012 (256) in container \"$container\" of \"$provider\"," \
    "its certificate in \"my\""

status=0
python3 "$examples/conversation.py" "$bin/nmh-client" "$work/host/plugin" "$document" \
    "$work/key/signer.pem" "$work/document.txt.sig" "$work/host.log" || status=$?
if [ "$status" -ne 0 ]; then
    exit "$status"
fi
echo -n "7 "
bash "$examples/check-signature.sh" "$work/document.txt.sig" "$document" "$work/key/ca.pem"
