#!/usr/bin/env bash
# Tests a built dido-driver Debian package without installing it on this
# machine: it is unpacked into a scratch root (dpkg -x) and run from there.
#   packaging/test-package.sh PACKAGE.deb
# Every package: control fields and dependencies, the layout (no tool of the
# gpiod package shadowed), apt can resolve its dependencies, the maintainer
# script, and a small runtime built against the installed headers through
# pkg-config that loads the installed plug-in. A package of another
# architecture runs that runtime under qemu user-mode emulation. A package of
# this machine's architecture also runs a board scenario: the installed host
# console on the installed virtual board.
# Prints "N passed, N failed" and ends non-zero when a check failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$(realpath "${1:?usage: test-package.sh PACKAGE.deb}")

work=$(mktemp -d "${TMPDIR:-/tmp}/dido-pkg.XXXXXX")
console_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$console_pid" ] && kill "$console_pid" 2>/dev/null && wait "$console_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=packaging/checks.sh
source "$here/checks.sh"

arch=$(dpkg-deb -f "$deb" Architecture)
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
root="$work/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
libdir="$root/usr/lib/$multiarch"
plugin="$libdir/dido/libdido_driver.so"

# Runs a program of the package's architecture: directly, or through qemu.
run_target=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  run_target=("qemu-$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)" -L /)
fi
cxx="$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-g++"

echo "package $(basename "$deb") ($arch, $multiarch)"

# --- control fields and layout ------------------------------------------------
depends_on() {
  local depends names
  depends=$(dpkg-deb -f "$deb" Depends)
  names=$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')
  for package in "$@"; do
    grep -qxF "$package" <<<"$names" || { echo "Depends lacks $package: $depends"; return 1; }
  done
}
check "depends on the runtime packages" depends_on libc6 libstdc++6 libtinyxml2-9 gpiod

layout() {
  local path
  installed_files "$root/usr" "$libdir" "$root" || return 1
  # The board's stand-ins beside the real tools would break the gpiod package.
  for path in gpiodetect gpioget gpioset; do
    [ -x "$root/usr/libexec/dido/vboard/bin/$path" ] || { echo "no board $path"; return 1; }
    [ ! -e "$root/usr/bin/$path" ] && [ ! -e "$root/usr/sbin/$path" ] || { echo "$path shadows gpiod's"; return 1; }
  done
}
check "installs the plug-in, logger, headers, console, board tools, manual pages and documents in their places" layout

# The package's version, its changelog's and its manual pages' are one.
documents() {
  local version
  version=$(dpkg-deb -f "$deb" Version)
  zcat "$root/usr/share/doc/dido-driver/changelog.gz" | head -n 1 | grep -qF "dido-driver ($version)" \
    || { echo "changelog.gz does not begin with version $version"; return 1; }
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/' \
    "$root/usr/share/doc/dido-driver/copyright" || { echo "copyright is not in Debian's format"; return 1; }
  for page in dido-host vboard; do
    zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH .* \"$page $version\"" \
      || { echo "$page.1 is not of version $version"; return 1; }
  done
  grep -qx 'prefix=/usr' "$libdir/pkgconfig/dido-driver.pc" \
    && grep -qxF "libdir=\${prefix}/lib/$multiarch" "$libdir/pkgconfig/dido-driver.pc" \
    || { echo "dido-driver.pc is not for /usr:"; cat "$libdir/pkgconfig/dido-driver.pc"; return 1; }
}
check "changelog, copyright, manual pages and pkg-config file agree with the package" documents

# apt resolves the dependencies against the archive without installing anything.
resolvable() {
  apt-get install --simulate -q -o Debug::NoLocking=1 "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; return 1; }
  grep -q '^Inst dido-driver' "$work/apt.log" || { cat "$work/apt.log"; return 1; }
}
check "apt can install it with its dependencies" resolvable

# --- the maintainer script -----------------------------------------------------
# Stand-ins record what the postinst runs; the gpio group is missing first.
postinst_creates_group() {
  local stubs="$work/stubs"
  mkdir -p "$stubs"
  for tool in addgroup udevadm; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$stubs/$tool"
  done
  printf '#!/bin/sh\n[ -e "%s/group" ] || exit 2\n' "$work" >"$stubs/getent"
  chmod +x "$stubs"/*
  PATH="$stubs:$PATH" sh "$work/control/postinst" configure || return 1
  grep -qx 'addgroup --system gpio' "$work/calls" || { cat "$work/calls"; return 1; }
  touch "$work/group"
  : >"$work/calls"
  PATH="$stubs:$PATH" sh "$work/control/postinst" configure || return 1
  ! grep -q addgroup "$work/calls" || { echo "group added twice"; return 1; }
  grep -q ldconfig "$work/control/triggers" || { echo "no ldconfig trigger"; return 1; }
}
check "postinst adds the gpio group once; ldconfig runs by trigger" postinst_creates_group

# --- a runtime built against the installed package -----------------------------
runtime_check() {
  local flags
  flags=$(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --cflags --libs dido-driver) \
    || return 1
  # shellcheck disable=SC2086  # pkg-config's flags are words
  "$cxx" -std=c++20 -Wall -Wextra -o "$work/runtime_check" "$here/runtime_check.cpp" $flags -ldl || return 1
  LD_LIBRARY_PATH="$libdir" "${run_target[@]}" "$work/runtime_check" "$plugin"
}
check "a runtime built with pkg-config loads the installed plug-in" runtime_check

# --- the board scenario ----------------------------------------------------------
if [ ${#run_target[@]} -ne 0 ]; then
  echo "skip the board scenario: 'vboard run' cannot start $arch programs without binfmt_misc"
else
  vboard() { "$root/usr/bin/vboard" --dir "$work/board" "$@"; }
  # Waits up to 20 s for a line of the console's JSON output to match.
  wait_for() {
    local deadline=$((SECONDS + 20))
    until grep -Eq "$1" "$work/console.json"; do
      [ $SECONDS -lt $deadline ] || { echo "no line matching $1"; cat "$work/console.json"; return 1; }
      sleep 0.05
    done
  }
  record() { echo "\"event\":\"record\".*\"tag\":$1,.*\"value\":$2,.*\"good\":true"; }

  start_console() {
    vboard create 0:pinctrl:32 4:1-0020:16 5:1-0021:16 || return 1
    vboard set 1-0020 0 0 || return 1
    mkfifo "$work/console.in"
    KORVEL_LOG_LEVEL=0 vboard run "$root/usr/bin/dido-host" --json "$root/usr/share/dido/examples/example.xml" \
      <"$work/console.in" >"$work/console.json" 2>"$work/driver.log" &
    console_pid=$!
    exec 3>"$work/console.in"
    wait_for "$(record 0 1)"
  }
  tool_versions() {
    local version
    version=$(dpkg-deb -f "$deb" Version)
    [ "$("$root/usr/bin/dido-host" --version)" = "dido-host $version" ] \
      && [ "$("$root/usr/bin/vboard" --version)" = "vboard $version" ]
  }
  check "the installed tools' --version is the package's" tool_versions

  check "the installed console loads the plug-in beside it and reads a card input (level 0 reads 1)" start_console

  input_change() {
    vboard set 1-0020 0 1 && wait_for "$(record 0 0)"
  }
  check "an input change reaches the console" input_change

  output_write() {
    echo "write 3 1" >&3
    wait_for '"event":"write".*"tag":3,.*"result":0' || return 1
    [ "$(vboard get 0 5)" = 1 ] || { echo "on-board line 5 is at $(vboard get 0 5)"; return 1; }
  }
  check "an output write drives the board's line through the installed gpioset" output_write

  console_ends() {
    echo quit >&3
    exec 3>&-
    wait "$console_pid" || return 1
    console_pid=""
    grep -q '"event":"end".*"reason":"quit"' "$work/console.json"
  }
  check "the console ends at quit" console_ends

  detection_logged() {
    grep -F 'Detected DI Chip -> Key:1_0  Chip:4' "$work/driver.log" &&
      grep -F '[GPIO_INIT] SUCCESS interface=1_0 chip=4' "$work/driver.log"
  }
  check "the log names each detected card and its line handle" detection_logged
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
