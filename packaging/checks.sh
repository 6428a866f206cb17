# shellcheck shell=bash
# What packaging/test-package.sh and tests/install/install_test.sh share;
# sourced by both. The caller sets $work, a scratch directory.

# check WHAT COMMAND...: runs COMMAND and counts it; its output shows only on failure.
passed=0
failed=0
check() {
  local what=$1
  shift
  # shellcheck disable=SC2154  # $work is the caller's
  if "$@" >"$work/check.log" 2>&1; then
    passed=$((passed + 1))
    echo "ok   $what"
  else
    failed=$((failed + 1))
    echo "FAIL $what"
    sed 's/^/     /' "$work/check.log" | tail -n 20
  fi
}

# installed_files PREFIX LIBDIR SHOWN: the plug-in, logger, headers, .pc,
# manual pages, documents, udev rule and board preload library of an
# installation under PREFIX (its libraries in LIBDIR), and its two programs.
# A path it misses is named without SHOWN in front.
installed_files() {
  local prefix=$1 libdir=$2 shown=$3 path
  for path in "$libdir/dido/libdido_driver.so" "$libdir/libKorvelLogger.so" "$libdir/pkgconfig/dido-driver.pc" \
    "$prefix/include/dido/IDDriver.h" "$prefix/include/dido/KorvelLogger.h" \
    "$prefix/share/man/man1/dido-host.1.gz" "$prefix/share/man/man1/vboard.1.gz" \
    "$prefix/share/doc/dido-driver/copyright" "$prefix/share/doc/dido-driver/changelog.gz" \
    "$prefix/lib/udev/rules.d/60-dido-gpio.rules" "$prefix/libexec/dido/vboard/lib/libvboard_preload.so"; do
    [ -f "$path" ] || { echo "missing ${path#"$shown"}"; return 1; }
  done
  for path in dido-host vboard; do
    [ -x "$prefix/bin/$path" ] || { echo "${prefix#"$shown"}/bin/$path does not lead to a program"; return 1; }
  done
}
