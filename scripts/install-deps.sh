#!/usr/bin/env bash
# Installs the Debian 12 packages that build and test the host. Idempotent; runs as root
# (or through sudo) with no standard input.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config ccache git
    qtbase5-dev qttools5-dev-tools libqt5sql5-sqlite libqt5svg5-dev
    libboost-log-dev libboost-thread-dev libboost-serialization-dev libboost-filesystem-dev
    libboost-date-time-dev libboost-locale-dev libboost-regex-dev libboost-iostreams-dev
    libboost-program-options-dev libboost-dev
    libssl-dev openssl libengine-gost-openssl
    libxerces-c-dev libxalan-c-dev libxml-security-c-dev
    rapidjson-dev libloki-dev libp11-kit-dev softhsm2
    libgtest-dev libgmock-dev libbenchmark-dev
    xmlsec1 libxml2-utils python3 fonts-dejavu-core
    clang-14 clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all packages present"
    exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q </dev/null
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
