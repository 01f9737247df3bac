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
    libxerces-c-dev libxalan-c-dev libxml-security-c-dev
    rapidjson-dev libloki-dev libp11-kit-dev softhsm2 opensc xvfb xdotool openbox
    libgtest-dev libgmock-dev libbenchmark-dev
    xmlsec1 libxml2-utils python3 python3-lxml python3-tk fonts-dejavu-core time
    fonts-open-sans fonts-roboto-unhinted fonts-lato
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

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all packages present"
else
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q </dev/null
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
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
