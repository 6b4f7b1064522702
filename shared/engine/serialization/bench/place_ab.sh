#!/usr/bin/env bash
# Runs two builds of place_bench in turn, process by process (A B, then B A,
# and so on), with the same arguments, and prints for every figure the median
# of A, the median of B and the median of the per-pair ratios B/A. The machines
# drift by up to 2x within minutes: only the paired ratio is worth reading.
#
#   place_ab.sh A B PAIRS [place_bench arguments...]
#   e.g. place_ab.sh old/place_bench new/place_bench 7 --parts 100000 --runs 3
#        place_ab.sh old/place_bench new/place_bench 7 --load big.tsl
set -euo pipefail
if [ $# -lt 3 ]; then
    echo "usage: $0 A B PAIRS [place_bench arguments...]" >&2
    exit 2
fi
a=$1 b=$2 pairs=$3
shift 3
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((i = 0; i < pairs; i++)); do
    if ((i % 2 == 0)); then order="A B"; else order="B A"; fi
    for who in $order; do
        if [ "$who" = A ]; then bin=$a; else bin=$b; fi
        "$bin" "$@" | sed "s/^/$who $i /" >>"$out"
    done
done
awk '
function median(list, n,    v, k, j, t) {
    n = split(list, v, " ")
    for (k = 2; k <= n; k++)
        for (j = k; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
{
    who = $1; pair = $2; line = $3
    for (f = 4; f <= NF; f++) if ($f ~ /^parts=/) line = line " " $f
    if (!(line in seen)) { seen[line] = 1; lines[++nlines] = line }
    for (f = 4; f <= NF; f++) {
        split($f, kv, "=")
        if (kv[1] == "parts" || kv[1] == "runs") continue
        id = line SUBSEP kv[1]
        if (!(id in known)) { known[id] = 1; keys[line] = keys[line] " " kv[1] }
        val[who, pair, id] = kv[2]
        pairs_of[id] = pairs_of[id] " " pair
    }
}
END {
    for (l = 1; l <= nlines; l++) {
        line = lines[l]
        print line
        nk = split(keys[line], ks, " ")
        for (k = 1; k <= nk; k++) {
            id = line SUBSEP ks[k]
            as = ""; bs = ""; rs = ""
            np = split(pairs_of[id], ps, " ")
            delete done
            for (p = 1; p <= np; p++) {
                q = ps[p]
                if ((q in done) || !(("A", q, id) in val) || !(("B", q, id) in val)) continue
                done[q] = 1
                x = val["A", q, id]; y = val["B", q, id]
                as = as " " x; bs = bs " " y
                if (x + 0 != 0) rs = rs " " y / x
            }
            printf "  %-22s A %10.2f  B %10.2f  B/A %s\n", ks[k], median(as), median(bs),
                   rs == "" ? "-" : sprintf("%.3f", median(rs))
        }
    }
}' "$out"
