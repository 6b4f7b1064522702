#!/usr/bin/env bash
# Cross-builds the engine pieces that build for Windows (mingw-w64, build-win64) and runs the
# window smoke program under Wine on a private Xvfb. Where Wine cannot start, the run is
# reported as "skipped: <reason>" and the script still succeeds; a build failure or a failed
# smoke run is a failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-win64"
jobs=$(nproc)
boot_seconds=${WINE_BOOT_SECONDS:-300}   # first wineboot of a fresh prefix
smoke_seconds=${WINE_SMOKE_SECONDS:-120}

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" -j"$jobs"
smoke="$build/shared/engine/platform/platform_win32_smoke.exe"
[ -f "$smoke" ] || { echo "windows: smoke program not built: $smoke" >&2; exit 1; }

skip() {
    echo "windows smoke: skipped: $*"
    exit 0
}

# Debian's wine64 package keeps its loader outside PATH.
wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
    if command -v "$candidate" >/dev/null 2>&1; then
        wine=$(command -v "$candidate")
        break
    fi
done
[ -n "$wine" ] || skip "wine is not installed"
command -v Xvfb >/dev/null 2>&1 || skip "Xvfb is not installed"
wineserver=""
for candidate in wineserver /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
    if command -v "$candidate" >/dev/null 2>&1; then
        wineserver=$(command -v "$candidate")
        break
    fi
done

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono or Gecko installer dialogs (nothing here needs them, and no one could answer them).
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"

work=$(mktemp -d "$build/xvfb.XXXXXX")
xvfb_pid=""
cleanup() {
    if [ -n "$wineserver" ] && [ -d "$WINEPREFIX" ]; then
        timeout 30 "$wineserver" -k >/dev/null 2>&1 || true
    fi
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to the descriptor.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
done
[ -s "$work/display" ] || skip "Xvfb did not start ($(tail -n 1 "$work/xvfb.log" 2>/dev/null))"
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"

boot=0
timeout "$boot_seconds" "$wine" wineboot -i >"$work/wineboot.log" 2>&1 || boot=$?
if [ "$boot" -eq 124 ]; then
    skip "wineboot -i did not finish within ${boot_seconds} s"
elif [ "$boot" -ne 0 ]; then
    skip "wineboot -i failed with exit $boot ($(tail -n 1 "$work/wineboot.log" 2>/dev/null))"
fi
[ -z "$wineserver" ] || timeout 60 "$wineserver" -w >/dev/null 2>&1 || true

status=0
timeout "$smoke_seconds" "$wine" "$smoke" || status=$?
if [ "$status" -eq 0 ]; then
    echo "windows smoke: passed"
elif [ "$status" -eq 124 ]; then
    echo "windows smoke: FAILED (no exit within ${smoke_seconds} s)"
    exit 1
else
    echo "windows smoke: FAILED (exit $status)"
    exit 1
fi
