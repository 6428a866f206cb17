#!/usr/bin/env bash
# Configures and builds one configuration: plain, asan or tsan.
# usage: scripts/build.sh [plain|asan|tsan]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-plain}
bench=OFF
case "$config" in
  plain) sanitizer=none; bench=ON ;;
  asan) sanitizer=address ;;
  tsan) sanitizer=thread ;;
  *) echo "build: unknown configuration '$config' (plain, asan, tsan)" >&2; exit 2 ;;
esac
jobs=$(nproc)
cmake -S "$root" -B "$root/build/$config" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIDO_SANITIZER="$sanitizer" -DDIDO_BUILD_BENCH="$bench" >/dev/null
cmake --build "$root/build/$config" -j "$jobs"
