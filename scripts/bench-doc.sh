#!/usr/bin/env bash
# Puts a benchmark table into docs/PERFORMANCE.md: the text read from standard
# input replaces what stands between the lines
#   <!-- generated: NAME -->   and   <!-- end: NAME -->
# so that the document's figures are always those of one run, never typed in.
# usage: scripts/bench-doc.sh NAME < table
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
doc=$root/docs/PERFORMANCE.md
name=${1:?usage: scripts/bench-doc.sh NAME < table}
begin="<!-- generated: $name -->"
end="<!-- end: $name -->"
grep -qxF "$begin" "$doc" && grep -qxF "$end" "$doc" || { echo "bench-doc: no '$begin' block in $doc" >&2; exit 1; }
table=$(mktemp)
trap 'rm -f "$table" "$table.doc"' EXIT
{ echo '```'; cat; echo '```'; } >"$table"
awk -v begin="$begin" -v end="$end" -v table="$table" '
  $0 == begin { print; while ((getline line < table) > 0) print line; skipping = 1; next }
  $0 == end { skipping = 0 }
  !skipping { print }
' "$doc" >"$table.doc"
mv "$table.doc" "$doc"
