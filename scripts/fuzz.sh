#!/usr/bin/env bash
# The libFuzzer targets of fuzz/, built with clang into ${BUILD_DIR:-build-fuzz}.
#
#   bash scripts/fuzz.sh TARGET MINUTES   a search of that many minutes from the committed
#                                         corpus; new inputs go to <build>/fuzz/found/TARGET,
#                                         crashes to <build>/fuzz/crashes/TARGET
#   bash scripts/fuzz.sh --regress        every target for a fixed number of inputs from its
#                                         corpus, through CTest (what CI runs)
#   bash scripts/fuzz.sh --list           the target names
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${BUILD_DIR:-build-fuzz}
targets=$(sed -n 's/^plugin_fuzz(\([a-z0-9_]*\) .*/\1/p' fuzz/CMakeLists.txt)

if [ "${1:-}" = --list ]; then
    echo "$targets"
    exit 0
fi

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPLUGIN_FUZZ=ON >/dev/null
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0

if [ "${1:-}" = --regress ]; then
    cmake --build "$build_dir" -j"${JOBS:-$(nproc)}" --target fuzz_targets
    exec ctest --test-dir "$build_dir" -L '^fuzz$' --output-on-failure -j"${JOBS:-$(nproc)}"
fi

target=${1:?usage: fuzz.sh TARGET MINUTES | --regress | --list}
minutes=${2:?usage: fuzz.sh TARGET MINUTES}
grep -qx "$target" <<<"$targets" || { echo "fuzz.sh: no target '$target' (have: $(echo $targets))" >&2; exit 2; }
cmake --build "$build_dir" -j"${JOBS:-$(nproc)}" --target "${target}_fuzz"

found=$root/$build_dir/fuzz/found/$target
crashes=$root/$build_dir/fuzz/crashes/$target
mkdir -p "$found" "$crashes"
options=(-max_total_time=$((minutes * 60)) -timeout=5 -rss_limit_mb=2048 -max_len=65536
         -print_final_stats=1 -artifact_prefix="$crashes/")
[ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
# The temporary files a target makes stay in the build tree.
export TMPDIR=$root/$build_dir/fuzz/tmp
mkdir -p "$TMPDIR"
"$build_dir/bin/fuzz/${target}_fuzz" "${options[@]}" "$found" "fuzz/corpus/$target"
