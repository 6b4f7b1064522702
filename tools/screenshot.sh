#!/usr/bin/env bash
# Starts the editor on a private Xvfb, lets it run a few seconds, saves a screenshot PNG and
# closes the editor the way its window's close does.
# Usage: tools/screenshot.sh [output.png]   (default: build/screenshot.png)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/screenshot.png}
seconds=${SCREENSHOT_SECONDS:-4}

"$top/tools/setup.sh"
build=${TESSALINE_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tessaline_studio >/dev/null
editor="$build/studio/tessaline_studio"

for tool in Xvfb xdotool import; do
    command -v "$tool" >/dev/null || { echo "screenshot: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid=""
editor_pid=""
cleanup() {
    [ -n "$editor_pid" ] && kill "$editor_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to the fifo once it is ready.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1500x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
read -r number <"$work/display"
export DISPLAY=":$number"

(cd "$work" && exec "$editor") >"$work/editor.log" 2>&1 &
editor_pid=$!
window=""
for _ in $(seq 100); do
    window=$(xdotool search --name '^Tessaline Studio' 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    kill -0 "$editor_pid" 2>/dev/null || { cat "$work/editor.log" >&2; exit 1; }
    sleep 0.1
done
[ -n "$window" ] || { echo "screenshot: the editor window did not appear" >&2; exit 1; }
sleep "$seconds"

mkdir -p "$(dirname "$out")"
import -window root "$out"

# Alt+F4 is the window's own close request; the editor then exits with status 0.
xdotool windowfocus "$window" key alt+F4
status=0
for _ in $(seq 100); do
    kill -0 "$editor_pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$editor_pid" 2>/dev/null; then
    echo "screenshot: the editor did not close" >&2
    exit 1
fi
wait "$editor_pid" || status=$?
editor_pid=""
[ "$status" -eq 0 ] || { echo "screenshot: the editor exited with $status" >&2; cat "$work/editor.log" >&2; exit 1; }
echo "$out"
