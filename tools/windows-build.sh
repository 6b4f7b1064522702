#!/usr/bin/env bash
# Cross-builds the engine modules that build for Windows (mingw-w64, build-win64) with their
# portable tests, then on a private Xvfb under Wine: the window smoke program, the renderer
# smoke program and the portable tests (ctest through Wine, a second run of the Linux tests).
# What Wine cannot do is reported as "skipped: <reason>" and does not fail the script; a build
# failure, a failed check or a failed test does.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-win64"
jobs=$(nproc)
boot_seconds=${WINE_BOOT_SECONDS:-300}   # first wineboot of a fresh prefix
smoke_seconds=${WINE_SMOKE_SECONDS:-120}
test_seconds=${WINE_TEST_SECONDS:-300}   # per test program
skip_code=77                             # a smoke program's "could not run here"

# Debian's wine64 package keeps its loader outside PATH.
wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
    if command -v "$candidate" >/dev/null 2>&1; then
        wine=$(command -v "$candidate")
        break
    fi
done

# ctest runs the Windows test programs through Wine (the cross-compiling emulator).
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="${wine:-wine64}" \
    -DTESSALINE_NATIVE_BUILD="${TESSALINE_NATIVE_BUILD:-$top/build}" >/dev/null
cmake --build "$build" -j"$jobs"
smoke="$build/shared/engine/platform/platform_win32_smoke.exe"
render_smoke="$build/shared/engine/render/render_d3d11_smoke.exe"
for program in "$smoke" "$render_smoke"; do
    [ -f "$program" ] || { echo "windows: smoke program not built: $program" >&2; exit 1; }
done

# The deliverables' program files: subsystem, icon group 1 at its seven sizes, the manifest.
pe_check="${TESSALINE_NATIVE_BUILD:-$top/build}/packaging/pe_check"
for pair in studio/tessaline_studio.exe:console uninstaller/tessaline_studio_uninstaller.exe:gui; do
    program="$build/${pair%%:*}"
    if [ -f "$program" ]; then
        "$pe_check" --subsystem "${pair##*:}" "$program" >/dev/null ||
            { echo "windows: $program fails its program-file check" >&2; exit 1; }
        echo "windows: $(basename "$program"): program file checked"
    fi
done

skip() {
    echo "windows smoke: skipped: $*"
    exit 0
}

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
# No Mono or Gecko installer dialogs (nothing here needs them, and no one could answer them),
# and no debugger for a crashing program: death tests abort on purpose, and winedbg would
# wait for ever.
export WINEDLLOVERRIDES="mscoree=d;mshtml=d;winedbg.exe=d"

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

failed=0
status=0
timeout "$smoke_seconds" "$wine" "$smoke" || status=$?
if [ "$status" -eq 0 ]; then
    echo "windows smoke: passed"
elif [ "$status" -eq 124 ]; then
    echo "windows smoke: FAILED (no exit within ${smoke_seconds} s)"
    failed=1
else
    echo "windows smoke: FAILED (exit $status)"
    failed=1
fi

# The renderer's smoke program prints how far it got; 77 means Wine could not do the rest.
status=0
timeout "$smoke_seconds" "$wine" "$render_smoke" >"$work/render_smoke.log" 2>&1 || status=$?
sed 's/^/    /' "$work/render_smoke.log"
if [ "$status" -eq 0 ]; then
    echo "renderer smoke: passed"
elif [ "$status" -eq "$skip_code" ]; then
    echo "renderer smoke: skipped: $(grep -m1 'skipped:' "$work/render_smoke.log" | sed 's/^.*skipped: //')"
elif [ "$status" -eq 124 ]; then
    echo "renderer smoke: FAILED (no exit within ${smoke_seconds} s)"
    failed=1
else
    echo "renderer smoke: FAILED (exit $status)"
    failed=1
fi

# The portable tests, built for Windows, run under Wine. A program that Wine fails to start
# under load ends at once without output; such a failure gets one more try.
if ctest --test-dir "$build" -j"$jobs" --timeout "$test_seconds" --output-on-failure \
    --repeat until-pass:2 \
    >"$work/ctest.log" 2>&1; then
    # ctest counts a skipped program among the passed ones; say how many were skipped.
    skipped=$(grep -c '(Skipped)$' "$work/ctest.log" || true)
    echo "windows tests: $(grep -m1 'tests passed' "$work/ctest.log"), $skipped of them skipped"
    # Programs that exited with the skip code: say so, with what they skipped and why.
    for name in $(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) (Skipped)$/\1/p' "$work/ctest.log"); do
        echo "windows tests: skipped: $name"
        program=$(find "$build" -name "$name.exe" -print -quit)
        [ -n "$program" ] || continue
        timeout "$test_seconds" "$wine" "$program" 2>&1 | tr -d "\r" |
            grep -A1 ': Skipped$' | grep -v -e ': Skipped$' -e '^--$' | sort | uniq -c |
            sed 's/^/    /' || true
    done
else
    cat "$work/ctest.log"
    echo "windows tests: FAILED"
    failed=1
fi
exit "$failed"
