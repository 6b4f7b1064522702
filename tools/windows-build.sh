#!/usr/bin/env bash
# Cross-builds everything for Windows (mingw-w64, scripting on our own Luau VM) with the
# portable tests and checks both programs' files; then on a private Xvfb under Wine: the
# window smoke program, the renderer smoke program, the installed editor (its window opens and
# it exits 0 on Alt+F4) and the portable tests (ctest through Wine, a second run of the Linux
# tests). What Wine cannot do is reported as "skipped: <reason>" and does not fail the script;
# a build failure, a failed check, a crash or a failed test does.
# Folders: TESSALINE_WIN_BUILD (build-win64), TESSALINE_NATIVE_BUILD (build; its pe_check,
# make_ico and drawn icons).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSALINE_WIN_BUILD:-$top/build-win64}
native=${TESSALINE_NATIVE_BUILD:-$top/build}
jobs=$(nproc)
boot_seconds=${WINE_BOOT_SECONDS:-300}   # first wineboot of a fresh prefix
smoke_seconds=${WINE_SMOKE_SECONDS:-120}
test_seconds=${WINE_TEST_SECONDS:-300}   # per test program
window_seconds=${WINE_WINDOW_SECONDS:-60} # until the editor's window shows
close_seconds=${WINE_CLOSE_SECONDS:-30}  # from Alt+F4 to the editor's exit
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
    -DTESSALINE_NATIVE_BUILD="$native" >/dev/null
cmake --build "$build" -j"$jobs"
smoke="$build/shared/engine/platform/platform_win32_smoke.exe"
render_smoke="$build/shared/engine/render/render_d3d11_smoke.exe"
for program in "$smoke" "$render_smoke"; do
    [ -f "$program" ] || { echo "windows: smoke program not built: $program" >&2; exit 1; }
done

# The deliverables' program files: subsystem, icon group 1 at its seven sizes, the manifest.
pe_check="$native/packaging/pe_check"
for pair in studio/tessaline_studio.exe:console uninstaller/tessaline_studio_uninstaller.exe:gui; do
    program="$build/${pair%%:*}"
    [ -f "$program" ] || { echo "windows: program not built: $program" >&2; exit 1; }
    "$pe_check" --subsystem "${pair##*:}" "$program" >"$build/$(basename "$program").pe_check.txt" || {
        cat "$build/$(basename "$program").pe_check.txt"
        echo "windows: $program fails its program-file check" >&2
        exit 1
    }
    echo "windows: $(basename "$program"): program file checked (${pair##*:} subsystem, icon group 1, asInvoker)"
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

# The editor as installed (fonts and assets beside it), started from its own folder: its window
# must show, and Alt+F4 must end it with exit 0. An editor that gives up at start-up because
# Wine's shader compiler rejects the renderer's source (exit 1, "renderer: shader compile
# failed ...") is a skip; any other early end, a crash or a hang is a failure.
editor_run() {
    local folder="$work/installed" log="$work/editor.log" pid status=0 id="" shown="" ticks=0
    if ! command -v xdotool >/dev/null 2>&1; then
        echo "editor: skipped: xdotool is not installed"
        return 0
    fi
    cmake --install "$build" --prefix "$folder" >"$work/install.log" 2>&1 || {
        cat "$work/install.log"
        echo "editor: FAILED (cmake --install)"
        return 1
    }
    (cd "$folder" && exec "$wine" ./tessaline_studio.exe) >"$log" 2>&1 &
    pid=$!
    # Until its window shows (then a few frames more) or it ends.
    while kill -0 "$pid" 2>/dev/null && [ "$ticks" -lt $((window_seconds * 10)) ]; do
        if [ -z "$id" ]; then
            id=$(xdotool search --onlyvisible --name '^Tessaline Studio' 2>/dev/null | head -n 1 || true)
            [ -n "$id" ] && shown=" (its window had opened)" && ticks=$((window_seconds * 10 - 30))
        fi
        sleep 0.1
        ticks=$((ticks + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
        if [ -z "$id" ]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            echo "editor: FAILED (no window within ${window_seconds} s)"
            return 1
        fi
        if command -v import >/dev/null 2>&1 && import -window root "$build/editor_wine.png" 2>/dev/null; then
            echo "editor: screenshot in $build/editor_wine.png"
        fi
        xdotool windowfocus --sync "$id" key alt+F4 2>/dev/null || xdotool key alt+F4 || true
        ticks=0
        while kill -0 "$pid" 2>/dev/null && [ "$ticks" -lt $((close_seconds * 10)) ]; do
            sleep 0.1
            ticks=$((ticks + 1))
        done
        if kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            echo "editor: FAILED (still running ${close_seconds} s after Alt+F4)"
            return 1
        fi
        wait "$pid" || status=$?
        if [ "$status" -eq 0 ]; then
            echo "editor: passed (window shown, closed with Alt+F4, exit 0)"
            return 0
        fi
        tr -d '\r' <"$log" | sed 's/^/    /'
        echo "editor: FAILED (exit $status after Alt+F4)"
        return 1
    fi
    # It ended on its own.
    wait "$pid" || status=$?
    tr -d '\r' <"$log" | sed 's/^/    /'
    if [ "$status" -eq 1 ] && grep -q '^renderer: shader compile failed' "$log"; then
        echo "editor: skipped$shown: Wine's shader compiler rejects the renderer's shaders:" \
            "$(grep -m1 '^renderer: ' "$log" | tr -d '\r' | sed 's/^renderer: //')"
        return 0
    fi
    echo "editor: FAILED (ended by itself with exit $status$shown)"
    return 1
}
editor_run || failed=1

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
