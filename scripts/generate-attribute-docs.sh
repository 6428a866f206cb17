#!/usr/bin/env bash
# Rewrites the generated regions of README.md, tools/host/README.md and
# tests/fuzz/config.dict from the attribute declarations (src/tagdb/Attributes.cpp)
# and the console's tag columns. Run it after adding or changing an attribute.
# usage: scripts/generate-attribute-docs.sh [BUILD_DIR]   (default build/plain)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/plain}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j4 --target dido-attributes >/dev/null
"$build/dido-attributes" --write "$root"
