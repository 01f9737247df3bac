# Shared by the benchmarks that drive a running host (sourced, not run): where the tools are,
# a fresh user for the host, and reading the client's time line.

# Sets `host` (absolute) and `bin_dir` (the host's folder, else the build tree's) and checks
# that the host and the named tools of bin_dir exist. Exits 2 when one is missing.
bench_tools() { # HOST_PROGRAM TOOL...
    host=$(realpath "$1")
    shift
    local root tool
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    bin_dir=$(dirname "$host")
    [ -x "$bin_dir/nmh-client" ] || bin_dir="$root/${BUILD_DIR:-build}/bin"
    for tool in "$host" "${@/#/$bin_dir/}"; do
        if [ ! -x "$tool" ]; then
            echo "$0: $tool is missing; build the tree first" >&2
            exit 2
        fi
    done
}

# Makes `work` (removed on exit) and runs the host as a fresh user: its own home, data,
# runtime and temporary folders, an empty CryptoAPI stand-in root and openssl with the GOST
# engine. Nobody answers the host, so it starts with no display and no platform named: it
# takes the offscreen platform itself and cancels its dialogs instead of waiting for a person.
bench_user() {
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -m 700 "$work/home" "$work/data" "$work/run" "$work/tmp"
    export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run"
    export TMPDIR="$work/tmp" ORVALEN_WINCRYPT_ROOT="$work/wincrypt"
    unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
    printf 'openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n' >"$work/openssl.cnf"
    export OPENSSL_CONF="$work/openssl.cnf"
}

# "<requestMs> <peakRssKiB>" of the last time line nmh-client --time wrote into FILE.
bench_time() { # FILE
    local line
    line=$(grep -o 'nmh-client: time {.*}' "$1" | tail -n 1)
    echo "$(sed -E 's/.*"requestMs":([0-9.eE+-]+).*/\1/' <<<"$line")" \
        "$(sed -E 's/.*"peakRssKiB":([0-9]+).*/\1/' <<<"$line")"
}

# The smaller of two times; an empty first one counts as none.
bench_fastest() { # BEST MS
    awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'
}

# Notes a failed run in "$work/failures" with the end of its output and error files.
bench_failed() { # TEXT
    {
        echo "== $1; the end of the output:"
        tail -n 5 "$work/out"
        tail -n 15 "$work/err"
    } >>"$work/failures"
}
