#!/usr/bin/env bash
# Builds the tree as Release in its own folder (${BUILD_DIR:-build-bench}, so the test build
# in build/ stays as it is) and runs every benchmark: each Google Benchmark program built from
# bench/*_bench.cpp (arguments of this script go to them), then each script bench/*.sh with
# the built host program as its argument. A script that is sourced by the others, not run, says
# so in its first comment lines ("(sourced, not run)"). Not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-bench}
BUILD_DIR=$build_dir BUILD_TYPE=Release bash scripts/build.sh
export BUILD_DIR=$build_dir
status=0
for bench in "$build_dir"/bench/*_bench "$build_dir"/bin/*_bench; do
    [ -x "$bench" ] || continue
    echo "== $(basename "$bench")"
    "$bench" "$@" || { echo "== $(basename "$bench") failed" >&2; status=1; }
done
for script in bench/*.sh; do
    case "$(head -n 3 "$script")" in *'(sourced, not run)'*) continue ;; esac
    echo "== $(basename "$script" .sh)"
    bash "$script" "$build_dir/bin/plugin" || { echo "== $script failed" >&2; status=1; }
done
exit "$status"
