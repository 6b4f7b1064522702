#!/usr/bin/env bash
# Checks the renderer's HLSL source with glslang's HLSL front end: every entry point for its
# stage, compiled through to SPIR-V, so a syntax or type error fails here even where no
# Direct3D compiler can run. Usage: tools/check-hlsl.sh [source.hlsl]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source_file=${1:-$top/shared/engine/render/src/shaders_d3d11.hlsl}
command -v glslangValidator >/dev/null 2>&1 || {
    echo "hlsl: glslangValidator is missing (Debian package glslang-tools)" >&2
    exit 1
}
# Entry point and stage (vs_4_0 targets are vertex shaders, ps_4_0 fragment shaders).
entries="vs_box:vert ps_box:frag vs_sky:vert ps_sky:frag vs_ui:vert ps_ui:frag
         vs_mesh:vert ps_mesh:frag ps_backdrop:frag vs_skin:vert"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=0
for pair in $entries; do
    entry=${pair%%:*}
    stage=${pair##*:}
    if ! glslangValidator -D -V -S "$stage" -e "$entry" -o "$out/$entry.spv" "$source_file" \
        >"$out/$entry.log" 2>&1; then
        echo "hlsl: $entry ($stage) FAILED:"
        sed 's/^/    /' "$out/$entry.log"
        failed=1
    fi
done
if [ "$failed" -ne 0 ]; then
    exit 1
fi
echo "hlsl: all entry points passed glslang's HLSL front end"
