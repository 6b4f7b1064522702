#!/usr/bin/env bash
# Installs the Debian packages the project needs and places the fonts.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$here/debian-packages.txt")
missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq >/dev/null
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Inter ships as CFF-flavoured OpenType; stb_truetype reads it under the names the programs look for.
fonts="$top/shared/third_party/inter"
mkdir -p "$fonts"
for face in Regular Bold; do
    src=$(find /usr/share/fonts -name "Inter-$face.otf" -print -quit 2>/dev/null || true)
    [ -n "$src" ] || { echo "setup: Inter-$face.otf not found" >&2; exit 1; }
    cmp -s "$src" "$fonts/Inter-$face.ttf" 2>/dev/null || cp "$src" "$fonts/Inter-$face.ttf"
done
