#!/usr/bin/env bash
# Installs the Debian 12 packages that build and test the host. Idempotent; runs as root
# (or through sudo) with no standard input.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config ccache git
    qtbase5-dev qttools5-dev qttools5-dev-tools libqt5sql5-sqlite libqt5svg5-dev sqlite3
    libboost-log-dev libboost-thread-dev libboost-serialization-dev libboost-filesystem-dev
    libboost-date-time-dev libboost-locale-dev libboost-regex-dev libboost-iostreams-dev
    libboost-program-options-dev libboost-dev
    libssl-dev openssl libengine-gost-openssl
    libxerces-c-dev libxalan-c-dev libxml-security-c-dev libicu-dev libfontconfig-dev
    rapidjson-dev libloki-dev libp11-kit-dev softhsm2 opensc xvfb xdotool openbox trayer
    libgtest-dev libgmock-dev libbenchmark-dev
    xmlsec1 libxml2-utils python3 python3-lxml python3-tk fonts-dejavu-core time
    fonts-open-sans fonts-roboto-unhinted fonts-lato
    x11-utils libxcb1-dev
    chromium
    clang-14 clang libclang-rt-14-dev
)
# The browser test runs on node; Debian's nodejs and npm only when no node is installed yet.
command -v node >/dev/null || packages+=(nodejs npm)
command -v node >/dev/null && ! command -v npm >/dev/null && packages+=(npm)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# A machine that has just booted may run its unattended upgrades, which hold the package
# manager's locks for minutes: apt waits for them (its own lock timeout) rather than failing.
lock_timeout=${INSTALL_DEPS_LOCK_TIMEOUT:-1800}

# apt-get update takes the lists' lock, which apt's lock timeout does not cover: while another
# apt holds it, the update is tried again every few seconds.
update_package_lists() {
    local waited=0 output status
    while :; do
        status=0
        output=$($SUDO apt-get -o DPkg::Lock::Timeout="$lock_timeout" update -q </dev/null 2>&1) \
            || status=$?
        if [ "$status" -eq 0 ]; then
            printf '%s\n' "$output"
            return 0
        fi
        if ! grep -q 'Could not get lock' <<<"$output" || [ "$waited" -ge "$lock_timeout" ]; then
            printf '%s\n' "$output" >&2
            return "$status"
        fi
        [ "$waited" -eq 0 ] && echo "install-deps: another apt (unattended upgrades after a" \
            "boot?) holds the package lists' lock; waiting for it, at most $lock_timeout s"
        sleep 2
        waited=$((waited + 2))
    done
}

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all packages present"
else
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    echo "install-deps: installing ${missing[*]}; while another apt holds the package" \
        "manager's lock, apt waits for it (at most $lock_timeout s)"
    update_package_lists
    $SUDO apt-get -o DPkg::Lock::Timeout="$lock_timeout" install -y -q --no-install-recommends \
        "${missing[@]}" </dev/null
fi

# Playwright for the browser test, at the version of tests/browser/package-lock.json. It drives
# Debian's chromium, so no browser is downloaded. Without the npm registry this step fails with
# a warning, and the browser test then fails saying that playwright-core is missing.
browser_test="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
wanted=$(node -p "require(process.argv[1] + '/package-lock.json').packages['node_modules/playwright-core'].version" \
    "$browser_test")
installed=$(node -p "try { require(process.argv[1] + '/node_modules/playwright-core/package.json').version } catch { '' }" \
    "$browser_test")
if [ "$installed" = "$wanted" ]; then
    echo "install-deps: playwright-core $wanted present"
elif (cd "$browser_test" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund </dev/null); then
    echo "install-deps: playwright-core $wanted installed"
else
    echo "install-deps: WARNING: npm ci in tests/browser failed (is the npm registry reachable?);" \
         "the browser test fails until playwright-core $wanted is installed" >&2
fi
