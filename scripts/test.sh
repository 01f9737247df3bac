#!/usr/bin/env bash
# Builds the tree and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
bash scripts/build.sh
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" "$@"
