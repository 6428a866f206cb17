#!/usr/bin/env bash
# The plug-in exports exactly its entry points, imports no way to run a shell and
# needs the logging library under the platform's name.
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
# The platform's logging library is libKorvelLogger.so: a dependency on any other
# name fails to load on a device, or loads a second logger beside the runtime's.
loggers=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(libKorvelLogger[^]]*\)\].*/\1/p')
if [ "$loggers" != "libKorvelLogger.so" ]; then
  echo "the plug-in needs the logging library as '${loggers:-nothing}', not as libKorvelLogger.so"
  exit 1
fi
echo "exports: $(echo "$actual" | tr '\n' ' ')"
