#!/usr/bin/env bash
# Sets up, builds and starts the editor. Without a display it says so and points to
# tools/screenshot.sh, which shows the editor on a private X server instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"
build="$top/build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display to open the editor on; tools/screenshot.sh [out.png] runs it on a private Xvfb and saves a screenshot."
    exit 1
fi
exec "$build/studio/tessaline_studio"
