#!/usr/bin/env bash
# Builds and starts the editor.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"
build="$top/build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
if [ -x "$build/studio/tessaline_studio" ]; then
    exec "$build/studio/tessaline_studio" "$@"
fi
echo "There is no editor program to start yet: only the engine libraries and their tests are built."
