#!/bin/bash
# The line modes' benchmark rows (dido_bench_events) measured on the real
# kernel: bench.sh --events, which says how.
#
# usage: tests/vm/event-bench.sh BUILD_DIR [--update-doc] [dido_bench_events options]
#   --update-doc  also write the table into docs/PERFORMANCE.md (block "events-kernel")
set -euo pipefail
BUILD=${1:?usage: tests/vm/event-bench.sh BUILD_DIR [options]}
shift
exec "$(dirname "${BASH_SOURCE[0]}")/bench.sh" "$BUILD" --events "$@"
