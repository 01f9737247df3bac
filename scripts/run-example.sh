#!/usr/bin/env bash
# Builds the host and runs its main job on the bundled examples: the browser's side of a
# conversation (start-up frames, then a handshake, an echo and the installed configuration),
# played by the project's client over the host's pipes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build_dir=${BUILD_DIR:-build}
requests=(examples/requests/handshake.json examples/requests/echo.json examples/requests/config.json)

echo "== the conversation, one line per frame"
"$build_dir/bin/nmh-client" --host "$build_dir/bin/plugin" --summary "${requests[@]}" 2>/dev/null
echo "== the replies"
"$build_dir/bin/nmh-client" --host "$build_dir/bin/plugin" "${requests[@]}" 2>/dev/null | tail -n 3
