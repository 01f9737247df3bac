#!/usr/bin/env bash
# Builds and runs the benchmarks (not part of the test run).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
BUILD_TYPE=Release bash scripts/build.sh
for bench in "$build_dir"/bench/*_bench; do
    [ -x "$bench" ] || continue
    echo "== $(basename "$bench")"
    "$bench" "$@"
done
# The token signing benchmark lives beside the token engine it loads.
if [ -x "$build_dir/bin/token_sign_bench" ]; then
    echo "== token_sign_bench"
    "$build_dir/bin/token_sign_bench" "$@"
fi
# The transport benchmark needs the host program.
if [ -x "$build_dir/bin/plugin" ]; then
    echo "== nmh_transport"
    bash bench/nmh_transport.sh "$build_dir/bin/plugin"
fi
# The hash benchmark needs the host, its Crypto module and the CryptoAPI stand-in's tools.
if [ -x "$build_dir/bin/plugin" ] && [ -x "$build_dir/bin/wincrypt-admin" ]; then
    echo "== crypto_hash"
    bash bench/crypto_hash.sh "$build_dir/bin/plugin"
    echo "== crypto_signature"
    bash bench/crypto_signature.sh "$build_dir/bin/plugin"
fi
# The XML signing benchmark needs the same tools.
if [ -x "$build_dir/bin/plugin" ] && [ -x "$build_dir/bin/wincrypt-admin" ]; then
    echo "== crypto_xml_sign"
    bash bench/crypto_xml_sign.sh "$build_dir/bin/plugin"
fi
