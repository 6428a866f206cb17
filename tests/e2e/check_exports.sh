#!/usr/bin/env bash
# The plug-in exports exactly its entry points, and imports no way to run a shell.
set -euo pipefail
library=$1
expected=$(printf '%s\n' DigitalInputOutput_TagRead DigitalInputOutput_TagWrite KorvelRTUIOInit create destroy \
  'optimizedThreadFunc(void*)' resetDriver 'serverThreadFunc(void*)' | LC_ALL=C sort)
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | c++filt | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from the entry points:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
shells=$(nm -D --undefined-only "$library" | awk '{print $2}' | sed 's/@.*//' | grep -E '^(system|popen|execl|execlp|execle)$' || true)
if [ -n "$shells" ]; then
  echo "the plug-in imports: $shells"
  exit 1
fi
echo "exports: $(echo "$actual" | tr '\n' ' ')"
