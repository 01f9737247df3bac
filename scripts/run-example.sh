#!/usr/bin/env bash
# Builds the host and runs its main job on the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build_dir=${BUILD_DIR:-build}
echo "Built into $build_dir/bin. The host does not answer requests yet; only the libraries and their tests are built."
