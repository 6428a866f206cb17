#!/bin/bash
# The expander tier's figures as one table over several boots: runs the
# measurements (vm-pca953x-bench and the scenarios that measure on the way)
# in BOOTS boots of tests/vm-pca953x/run.sh and prints each figure with its
# value in every boot, so that the spread between boots shows. Exits non-zero
# when a boot failed or measured nothing.
#
# usage: tests/vm-pca953x/bench.sh [BUILD_DIR] [BOOTS] [--update-doc]
#   BUILD_DIR     a built tree (default build/plain)
#   BOOTS         how many boots (default 2)
#   --update-doc  also write the table into docs/PERFORMANCE.md (block "expander")
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
UPDATE_DOC=0
ARGS=()
for arg in "$@"; do
    if [[ $arg == --update-doc ]]; then UPDATE_DOC=1; else ARGS+=("$arg"); fi
done
BUILD=${ARGS[0]:-build/plain}
BOOTS=${ARGS[1]:-2}
[[ $BOOTS =~ ^[1-9][0-9]*$ ]] || { echo "bench: BOOTS must be a number, not '$BOOTS'" >&2; exit 2; }
if [[ $BUILD != /* ]]; then BUILD=$(cd "$BUILD" && pwd); fi
OUT=$BUILD/vm-pca953x-tier/bench
rm -rf "$OUT" && mkdir -p "$OUT"

host="host: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
for ((boot = 1; boot <= BOOTS; boot++)); do
    echo "bench: boot $boot of $BOOTS (load average $(cut -d' ' -f1-3 /proc/loadavg))" >&2
    VM_ONLY="bench PulledCard ChangesOnBothPorts AnIdleEventCard" "$HERE/run.sh" "$BUILD" >"$OUT/run-$boot.log" 2>&1 \
        || { tail -5 "$OUT/run-$boot.log" >&2; echo "bench: boot $boot failed" >&2; exit 1; }
    sed -n 's/^VMTEST FIGURE //p' "$BUILD/vm-pca953x-tier/console.log" >"$OUT/figures-$boot.txt"
    [[ -s $OUT/figures-$boot.txt ]] || { echo "bench: boot $boot measured nothing" >&2; exit 1; }
done

FIGURES=()
for ((boot = 1; boot <= BOOTS; boot++)); do FIGURES+=("$OUT/figures-$boot.txt"); done
# One row per figure ("label: value"), in the order of the first boot, with
# the value of each boot.
TABLE=$OUT/table.txt
{
    echo "$host; $(date -u '+%Y-%m-%d %H:%M UTC'); $BOOTS boots of Debian 6.1 under QEMU TCG, 2 vCPUs"
    awk -v boots="$BOOTS" '
        FNR == 1 { boot++ }
        {
            split_at = index($0, ": ")
            label = substr($0, 1, split_at - 1)
            if (!(label in seen)) { seen[label] = 1; order[++rows] = label }
            value[label, boot] = substr($0, split_at + 2)
        }
        END {
            width = 0
            for (r = 1; r <= rows; r++) if (length(order[r]) > width) width = length(order[r])
            line = sprintf("%-" width "s ", "figure")
            for (b = 1; b <= boots; b++) line = line (b > 1 ? " | " : "| ") "boot " b
            print line
            for (r = 1; r <= rows; r++) {
                line = sprintf("%-" width "s ", order[r])
                for (b = 1; b <= boots; b++)
                    line = line (b > 1 ? " | " : "| ") ((order[r], b) in value ? value[order[r], b] : "-")
                print line
            }
        }' "${FIGURES[@]}"
} >"$TABLE"
cat "$TABLE"
if [[ $UPDATE_DOC == 1 ]]; then
    "$REPO/scripts/bench-doc.sh" expander <"$TABLE"
    echo "docs/PERFORMANCE.md: table 'expander' replaced" >&2
fi
