#!/usr/bin/env bash
# The plug-in as built: full RELRO, a non-executable stack, stack protector
# and fortified calls in use, and no import that runs a shell or replaces the
# process image.
# usage: check_hardening.sh path/to/libdido_driver.so
set -euo pipefail
library=$1
failures=()

dynamic=$(readelf -dW "$library")
segments=$(readelf -lW "$library")
imports=$(nm -D --undefined-only "$library" | awk '{print $2}' | sed 's/@.*//')

grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || failures+=("not linked with -z now (no BIND_NOW)")
grep -q 'GNU_RELRO' <<<"$segments" || failures+=("no GNU_RELRO segment")
grep -q 'TEXTREL' <<<"$dynamic" && failures+=("text relocations")
grep -E 'GNU_STACK' <<<"$segments" | grep -q 'RWE' && failures+=("executable stack")
grep -qx '__stack_chk_fail' <<<"$imports" || failures+=("no __stack_chk_fail import: stack protector not in use")
grep -Eqx '__[a-z_]+_chk' <<<"$imports" || failures+=("no fortified (__*_chk) import: _FORTIFY_SOURCE not in effect")

forbidden='system|popen|wordexp|execl|execlp|execle|execv|execvp|execvpe|execve|fexecve|fork|vfork|clone|clone3|dlopen'
found=$(grep -Ex "($forbidden)" <<<"$imports" || true)
[ -n "$found" ] && failures+=("imports $(echo $found)")

if [ ${#failures[@]} -ne 0 ]; then
  for failure in "${failures[@]}"; do echo "$library: $failure" >&2; done
  exit 1
fi
echo "$library: BIND_NOW, GNU_RELRO, stack protector, $(grep -Ecx '__[a-z_]+_chk' <<<"$imports") fortified imports; no shell or exec imports"
