#!/usr/bin/env bash
# Installs a build with the prefix given only at install time, as
# `cmake --install BUILD_DIR --prefix PREFIX` does by hand, and checks that
# everything lands where docs/DEVICE.md says, that the pkg-config file is
# right for that prefix (a small runtime compiles and links against it and
# loads the installed plug-in), that both tools tell the one version, and
# that their manual pages carry what their --help says.
#   tests/install/install_test.sh BUILD_DIR SOURCE_DIR
# Prints "N passed, N failed" and ends non-zero when a check failed.
set -uo pipefail
build=$(realpath "${1:?usage: install_test.sh BUILD_DIR SOURCE_DIR}")
source_dir=$(realpath "${2:?usage: install_test.sh BUILD_DIR SOURCE_DIR}")
work=$(mktemp -d "${TMPDIR:-/tmp}/dido-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

# shellcheck source=packaging/checks.sh
source "$source_dir/packaging/checks.sh"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(dpkg-parsechangelog -l "$source_dir/packaging/changelog" -S Version)

# Two prefixes, neither of them the one the build was configured with.
for prefix in "$work/usr" "$work/opt/dido"; do
  name=${prefix#"$work"}
  libdir=$prefix/lib/$multiarch
  pc() { PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent pkg-config "$@" dido-driver; }

  installs() { cmake --install "$build" --prefix "$prefix"; }
  check "$name: cmake --install --prefix $name succeeds" installs

  layout() {
    installed_files "$prefix" "$libdir" "$work" || return 1
    [ ! -e "$prefix/lib/dido" ] && [ ! -e "$prefix/lib/libKorvelLogger.so" ] \
      || { echo "something went to $name/lib instead of $name/lib/$multiarch"; return 1; }
  }
  check "$name: the plug-in, logger, tools, .pc, manual pages and documents are in their places" layout

  pc_paths() {
    [ "$(pc --variable=prefix)" = "$prefix" ] || { echo "prefix $(pc --variable=prefix)"; return 1; }
    [ "$(pc --variable=libdir)" = "$libdir" ] || { echo "libdir $(pc --variable=libdir)"; return 1; }
    [ "$(pc --variable=plugin)" = "$libdir/dido/libdido_driver.so" ] || { echo "plugin $(pc --variable=plugin)"; return 1; }
    [ "$(pc --modversion)" = "$version" ] || { echo "version $(pc --modversion), changelog $version"; return 1; }
    # Below the prefix, every directory is written from ${prefix}.
    ! grep -E '^(libdir|includedir)=/' "$libdir/pkgconfig/dido-driver.pc" || return 1
  }
  check "$name: pkg-config gives this prefix's paths, relative to \${prefix}, and the changelog's version" pc_paths

  consumer() {
    local flags
    flags=$(pc --cflags --libs) || return 1
    # shellcheck disable=SC2086  # pkg-config's flags are words
    g++ -std=c++20 -Wall -Wextra -Werror -o "$work/runtime_check" "$source_dir/packaging/runtime_check.cpp" $flags -ldl \
      || return 1
    LD_LIBRARY_PATH="$libdir" "$work/runtime_check" "$(pc --variable=plugin)"
  }
  check "$name: a runtime built with pkg-config links and loads the installed plug-in" consumer
done

prefix=$work/usr
versions() {
  local tool
  for tool in dido-host vboard; do
    [ "$("$prefix/bin/$tool" --version)" = "$tool $version" ] \
      || { echo "$tool --version: '$("$prefix/bin/$tool" --version)', changelog $version"; return 1; }
  done
}
check "both tools' --version is the changelog's version" versions

# What a page says once roff's escapes are gone.
page_text() { zcat "$prefix/share/man/man1/$1.1.gz" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\f[(][A-Z][A-Z]//g'; }
# Every long option of the tool's --help, and for vboard every command, is in its page.
man_matches_help() {
  local tool=$1 word help missing=()
  help=$("$prefix/bin/$tool" --help) || return 1
  page_text "$tool" >"$work/$tool.page" || return 1
  grep -q "^$tool - " "$work/$tool.page" || { echo "no NAME line"; return 1; }
  for word in $(grep -oE -- '--[a-z][a-z-]+' <<<"$help" | sort -u) \
    $([ "$tool" = vboard ] && sed -n 's/^  \([a-z]\+\)\( .*\)\?$/\1/p' <<<"$help"); do
    grep -qF -- "$word" "$work/$tool.page" || missing+=("$word")
  done
  [ ${#missing[@]} -eq 0 ] || { echo "$tool.1 lacks: ${missing[*]}"; return 1; }
  grep -qF "$version" "$work/$tool.page" || { echo "$tool.1 does not name version $version"; return 1; }
}
check "dido-host.1 carries every option of dido-host --help" man_matches_help dido-host
check "vboard.1 carries every option and command of vboard --help" man_matches_help vboard

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
