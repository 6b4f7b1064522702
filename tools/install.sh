#!/usr/bin/env bash
# Installs the editor for the current user: builds it (tools/setup.sh first), lays out the
# installation folder with cmake --install, then writes the two shortcuts
# ("Tessaline Studio.desktop" in the applications folder and on the desktop) and the
# uninstall key file that the installed uninstaller removes again.
#   tools/install.sh [--prefix DIR] [--build-dir DIR] [--no-build]
# DIR defaults: ~/.local/opt/tessaline-studio and build/. The folder must be absolute, and
# new, empty or an earlier installation: nothing is ever installed among other files.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
prefix=""
build="$top/build"
do_build=1
while [ $# -gt 0 ]; do
    case "$1" in
        --prefix) [ $# -ge 2 ] || { echo "install: --prefix needs a folder" >&2; exit 2; }
                  prefix=$2; shift 2 ;;
        --build-dir) [ $# -ge 2 ] || { echo "install: --build-dir needs a folder" >&2; exit 2; }
                     build=$2; shift 2 ;;
        --no-build) do_build=0; shift ;;
        *) echo "usage: tools/install.sh [--prefix DIR] [--build-dir DIR] [--no-build]" >&2
           exit 2 ;;
    esac
done

case "${HOME:-}" in
    /*) ;;
    *) echo "install: HOME is not an absolute folder" >&2; exit 1 ;;
esac
[ -n "$prefix" ] || prefix="$HOME/.local/opt/tessaline-studio"
case "$prefix" in
    /*) ;;
    *) echo "install: the folder must be absolute: $prefix" >&2; exit 1 ;;
esac
# A line feed or other control character cannot be written into a shortcut's Exec line.
if [ "$prefix" != "$(printf '%s' "$prefix" | tr -d '[:cntrl:]')" ]; then
    echo "install: the folder's name holds a control character" >&2
    exit 1
fi
prefix=${prefix%/}
[ -n "$prefix" ] || { echo "install: refusing to install into /" >&2; exit 1; }

# The four entries of an installation; anything else in the folder means it is not ours.
if [ -d "$prefix" ]; then
    while IFS= read -r -d '' entry; do
        case "${entry##*/}" in
            tessaline_studio | tessaline_studio_uninstaller | assets | fonts) ;;
            *) echo "install: $prefix holds other files; choose a new or empty folder" >&2
               exit 1 ;;
        esac
    done < <(find "$prefix" -mindepth 1 -maxdepth 1 -print0)
elif [ -e "$prefix" ]; then
    echo "install: $prefix is not a folder" >&2
    exit 1
fi

if [ "$do_build" = 1 ]; then
    "$top/tools/setup.sh"
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"$(nproc)" --target tessaline_studio tessaline_studio_uninstaller
fi
# Laid out in a private folder first (CMake reads a backslash in a prefix as a separator),
# then moved in; an earlier installation's entries are replaced whole, so nothing lingers.
stage=$(mktemp -d)
trap 'rm -rf -- "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
mkdir -p -- "$prefix"
for entry in tessaline_studio tessaline_studio_uninstaller assets fonts; do
    [ -e "$stage/$entry" ] || continue
    rm -rf -- "${prefix:?}/$entry"
    mv -- "$stage/$entry" "$prefix/$entry"
done
for entry in tessaline_studio tessaline_studio_uninstaller assets/studio fonts/Inter-Regular.ttf \
             fonts/Inter-Bold.ttf; do
    [ -e "$prefix/$entry" ] || { echo "install: $entry was not installed" >&2; exit 1; }
done

# Key-file string escape (Desktop Entry specification): backslash first, then line breaks.
escape_value() {
    local s=${1//\\/\\\\}
    printf '%s' "$s"
}
# One quoted argument: inside double quotes, \ " ` $ take a backslash. The result is then
# escaped as a key-file string, which doubles every backslash again.
quoted_argument() {
    local s=$1
    s=${s//\\/\\\\}
    s=${s//\"/\\\"}
    s=${s//\`/\\\`}
    s=${s//\$/\\\$}
    escape_value "\"$s\""
}
# An Exec argument: quoted, and % doubled so that no field code is read into it.
exec_argument() {
    quoted_argument "${1//%/%%}"
}
# Writes the text from standard input to the file through a temporary file beside it.
write_file() {
    local target=$1 mode=$2 tmp
    mkdir -p -- "$(dirname -- "$target")"
    tmp=$(mktemp -- "$target.XXXXXX")
    cat >"$tmp"
    chmod "$mode" -- "$tmp"
    mv -f -- "$tmp" "$target"
}

# The folders as the uninstaller finds them: absolute XDG values only, and the desktop
# from the last XDG_DESKTOP_DIR line of user-dirs.dirs ("$HOME/..." or an absolute path).
data_home=${XDG_DATA_HOME:-}
case "$data_home" in /*) ;; *) data_home="$HOME/.local/share" ;; esac
config_home=${XDG_CONFIG_HOME:-}
case "$config_home" in /*) ;; *) config_home="$HOME/.config" ;; esac
desktop=""
if [ -f "$config_home/user-dirs.dirs" ]; then
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line#"${line%%[![:space:]]*}"}
        case "$line" in
            XDG_DESKTOP_DIR=\"*\"*) ;;
            *) continue ;;
        esac
        value=${line#XDG_DESKTOP_DIR=\"}
        value=${value%%\"*}
        # shellcheck disable=SC2016 # the literal text $HOME, as the file holds it
        case "$value" in
            '$HOME') desktop=$HOME ;;
            '$HOME'/*) desktop="$HOME${value#\$HOME}" ;;
            /*) desktop=$value ;;
        esac
    done <"$config_home/user-dirs.dirs"
fi
[ -n "$desktop" ] || desktop="$HOME/Desktop"

shortcut() {
    printf '[Desktop Entry]\n'
    printf 'Type=Application\n'
    printf 'Name=Tessaline Studio\n'
    printf 'Comment=Editor for 3-D game worlds\n'
    printf 'Exec=%s\n' "$(exec_argument "$prefix/tessaline_studio")"
    printf 'Path=%s\n' "$(escape_value "$prefix")"
    printf 'Icon=%s\n' "$(escape_value "$prefix/assets/studio/app/app_256.png")"
    printf 'Terminal=false\n'
    printf 'Categories=Development;Graphics;3DGraphics;\n'
}
shortcut | write_file "$data_home/applications/Tessaline Studio.desktop" 644
# Desktops start a launcher from the desktop folder only when it is executable.
shortcut | write_file "$desktop/Tessaline Studio.desktop" 755

# The uninstall key: what a control panel would list, and how to run the uninstaller.
{
    printf 'DisplayName=Tessaline Studio\n'
    printf 'InstallLocation=%s\n' "$(escape_value "$prefix")"
    printf 'DisplayIcon=%s\n' "$(escape_value "$prefix/assets/studio/app/app_256.png")"
    printf 'UninstallString=%s\n' "$(quoted_argument "$prefix/tessaline_studio_uninstaller")"
} | write_file "$data_home/tessaline/uninstall/TessalineStudio" 644

echo "Installed in $prefix"
echo "Start: the Tessaline Studio shortcut, or $prefix/tessaline_studio"
echo "Uninstall: $prefix/tessaline_studio_uninstaller"
