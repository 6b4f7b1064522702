#!/usr/bin/env bash
# Makes the installation folders, each with an archive beside it:
#   <dist>/tessaline-studio-linux-x86_64 and .tar.gz, from a native build;
#   <dist>/tessaline-studio-windows-x86_64 and .zip, from the mingw-w64 cross build. Each
#   Windows program is checked first: subsystem, icon group 1 at the seven sizes, asInvoker
#   manifest; a program the cross build does not declare is a failure.
# Folders: TESSALINE_PACKAGE_BUILD (build-package), TESSALINE_PACKAGE_WIN_BUILD
# (build-package-win64), TESSALINE_DIST_DIR (<native build>/dist).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
native=${TESSALINE_PACKAGE_BUILD:-$top/build-package}
cross=${TESSALINE_PACKAGE_WIN_BUILD:-$top/build-package-win64}
dist=${TESSALINE_DIST_DIR:-$native/dist}
jobs=$(nproc)

"$top/tools/setup.sh"
cmake -S "$top" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$native" -j"$jobs" --target tessaline_studio tessaline_studio_uninstaller \
    studio_icon_files make_ico pe_check
mkdir -p -- "$dist"

linux=tessaline-studio-linux-x86_64
rm -rf -- "${dist:?}/$linux" "$dist/$linux.tar.gz"
cmake --install "$native" --prefix "$dist/$linux" >/dev/null
tar -C "$dist" -czf "$dist/$linux.tar.gz" -- "$linux"
echo "linux: $dist/$linux and $linux.tar.gz"

# The cross build takes make_ico, pe_check and the drawn icons from the native build.
cmake -S "$top" -B "$cross" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
    -DTESSALINE_NATIVE_BUILD="$native" >/dev/null
known=$(cmake --build "$cross" --target help | sed -n 's/^\([A-Za-z0-9_]*\): .*/\1/p')
missing=()
for pair in tessaline_studio:console tessaline_studio_uninstaller:gui; do
    program=${pair%%:*}
    if ! grep -qx -- "$program" <<<"$known"; then
        missing+=("$program.exe")
        continue
    fi
    cmake --build "$cross" -j"$jobs" --target "$program"
    exe=$(find "$cross" -name "$program.exe" -type f -print -quit)
    "$native/packaging/pe_check" --subsystem "${pair##*:}" "$exe" >"$cross/$program.pe_check.txt" || {
        cat "$cross/$program.pe_check.txt"
        echo "windows: $program.exe failed its check" >&2
        exit 1
    }
    echo "windows: $program.exe checked (subsystem ${pair##*:}, icon group 1, asInvoker)"
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "windows: not packaged: the cross build declares no ${missing[*]}" >&2
    exit 1
fi
windows=tessaline-studio-windows-x86_64
rm -rf -- "${dist:?}/$windows" "$dist/$windows.zip"
cmake --install "$cross" --prefix "$dist/$windows" >/dev/null
(cd "$dist" && zip -qr "$windows.zip" "$windows")
echo "windows: $dist/$windows and $windows.zip"
