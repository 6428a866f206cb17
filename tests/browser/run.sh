#!/usr/bin/env bash
# The live I/O page in a real browser: Debian's chromium, driven by
# puppeteer-core from npm, against the console on the virtual board.
# Installs what it needs (as root), then runs the test once.
#   tests/browser/run.sh [BUILD_DIR] [--screenshot FILE]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build/plain}" && pwd)
shift || true

packages=(chromium nodejs npm)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' && continue
  # A node from elsewhere that brings its own npm will do.
  [ "$package" != chromium ] && command -v node >/dev/null && command -v npm >/dev/null && continue
  missing+=("$package")
done
if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "browser: missing Debian packages: ${missing[*]} (run as root, or: sudo apt-get install ${missing[*]})" >&2
    exit 1
  fi
  echo "browser: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# The locked versions only; puppeteer-core downloads no browser.
(cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
for program in dido-host libdido_driver.so tools/vboard/bin/vboard; do
  [ -e "$build/$program" ] || { echo "browser: $build/$program is missing; build first" >&2; exit 1; }
done
node "$here/io-page.test.mjs" "$build" "$@"
