#!/usr/bin/env bash
# The release tier: what ships to the RTUs, built and tested as it ships.
#   scripts/release-tests.sh [arm64|armhf|package]...   (default: all three)
#
#   arm64, armhf  cross build in build/cross-<arch> with cmake/toolchain-*.cmake;
#                 the tagdb, gpio and plug-in (e2e) test directories run under
#                 qemu user-mode emulation; the build's Debian package is then
#                 made and tested (packaging/test-package.sh). arm64 then
#                 boots Debian's arm64 kernel under qemu-system-aarch64 with
#                 that package's plug-in and runs the real-kernel tier and the
#                 expander tier there (tests/vm, tests/vm-pca953x).
#   package       the Debian package of this machine's architecture in
#                 build/pkg, tested with a board scenario on the installed files.
#
# As root it first installs what it needs from Debian (cross compilers, qemu-user,
# the targets' libraries through multiarch); otherwise it names what is missing.
# Ends non-zero when any step failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(arm64 armhf package)
for target in "${steps[@]}"; do
  case "$target" in
    arm64|armhf|package) ;;
    *) echo "release: unknown step '$target' (arm64, armhf, package)" >&2; exit 2 ;;
  esac
done
failed=()
started=$SECONDS

# Debian architecture -> GNU triplet and toolchain file.
triplet_of() { dpkg-architecture -a "$1" -qDEB_HOST_MULTIARCH 2>/dev/null; }
toolchain_of() {
  case "$1" in
    arm64) echo cmake/toolchain-aarch64.cmake ;;
    armhf) echo cmake/toolchain-armhf.cmake ;;
    *) return 1 ;;
  esac
}

# --- Debian packages --------------------------------------------------------------
needed_packages() {
  local arch
  echo qemu-user pkg-config dpkg-dev
  for arch in "${steps[@]}"; do
    [ "$arch" = package ] && continue
    echo "g++-$(triplet_of "$arch")"
    for package in libc6 libstdc++6 libtinyxml2-dev libgtest-dev libgmock-dev libcpp-httplib-dev; do
      echo "$package:$arch"
    done
  done
}

install_packages() {
  local missing=() package arch
  "$root/scripts/setup.sh" || return 1  # the host's compilers and libraries
  for package in $(needed_packages); do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  if [ "$(id -u)" -ne 0 ]; then
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "release: missing Debian packages: ${missing[*]}" >&2
    echo "release: run as root, or: dpkg --add-architecture arm64; dpkg --add-architecture armhf;" \
      "apt-get update; apt-get install ${missing[*]}" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  local update=0
  for arch in "${steps[@]}"; do
    [ "$arch" = package ] && continue
    dpkg --print-foreign-architectures | grep -qx "$arch" && continue
    dpkg --add-architecture "$arch"
    update=1
  done
  # The package test asks apt to resolve the package's dependencies: it needs lists.
  apt-cache show gpiod >/dev/null 2>&1 || update=1
  [ ${#missing[@]} -eq 0 ] && [ $update -eq 0 ] && return 0
  echo "release: installing ${missing[*]:-nothing (refreshing the lists)}"
  apt-get update -qq || return 1
  [ ${#missing[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# --- steps -----------------------------------------------------------------------
# Runs one named step, timing it and noting a failure.
step() {
  local name=$1 begin=$SECONDS
  shift
  echo "=== $name"
  if "$@"; then
    echo "=== $name: ok ($((SECONDS - begin)) s)"
  else
    echo "=== $name: FAILED ($((SECONDS - begin)) s)"
    failed+=("$name")
    return 1
  fi
}

# Configures a packaging build directory. The multiarch LIBDIR is passed
# explicitly, whatever an earlier configure of the directory was given.
configure() {
  local dir=$1 triplet=$2
  shift 2
  local generator=()
  [ -f "$dir/CMakeCache.txt" ] || generator=(-G "Unix Makefiles")
  cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIDO_SANITIZER=none \
    -DDIDO_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$triplet" \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "$@" >"$dir/release-configure.log" 2>&1 \
    || { tail -n 30 "$dir/release-configure.log"; return 1; }
}

# Makes the Debian package of a configured and built directory and tests it.
package_and_test() {
  local dir=$1 deb
  rm -f "$dir"/dido-driver_*.deb
  (cd "$dir" && cpack -G DEB) >"$dir/release-cpack.log" 2>&1 || { tail -n 30 "$dir/release-cpack.log"; return 1; }
  deb=$(ls "$dir"/dido-driver_*.deb) || return 1
  packaging/test-package.sh "$deb"
}

# The unit suites that touch every width and layout assumption, and the plug-in
# loaded and driven on the virtual board as the runtime does it.
cross_test_dirs=(tests/tagdb tests/gpio tests/e2e)
# A program that cannot be started is seen as started under qemu-user: its
# vfork-style spawn runs as a fork, so the child's failed exec never reaches
# the parent. Those cases hold natively in the plain, asan and tsan tiers. Nor
# do qemu's own translator threads and locks follow the guest's real-time
# priorities, so the one-CPU SCHED_FIFO tests run natively only. Nor can a
# test see a thread stuck in a system call there: /proc/self/task/TID/syscall
# gives qemu's own host system call, never the guest's write(2) or futex(2)
# (the stalled-stderr tests and the one that waits for a write to block on the
# table lock would wait for it until their time-out).
emulation_cannot_show='CannotBeStarted|OneCore|StalledStderr|WhileALoadFillsTheTable'

cross_build() {
  local arch=$1 dir=build/cross-$1 sub
  mkdir -p "$dir"
  # The package built here goes to devices: it must not carry the test builds'
  # scan-thread check, which stops the process on a misuse.
  configure "$dir" "$(triplet_of "$arch")" -DCMAKE_TOOLCHAIN_FILE="$root/$(toolchain_of "$arch")" \
    -DDIDO_THREAD_CHECKS=OFF || return 1
  make -s -C "$dir" -j "$jobs" dido_installed >"$dir/release-build.log" 2>&1 || { tail -n 40 "$dir/release-build.log"; return 1; }
  for sub in "${cross_test_dirs[@]}"; do
    make -s -C "$dir/$sub" -j "$jobs" >>"$dir/release-build.log" 2>&1 || { tail -n 40 "$dir/release-build.log"; return 1; }
  done
  if [ "$arch" = arm64 ]; then
    make -s -C "$dir" -j "$jobs" "${arm64_vm_targets[@]}" >>"$dir/release-build.log" 2>&1 \
      || { tail -n 40 "$dir/release-build.log"; return 1; }
  fi
}

# Both VM tiers on Debian's arm64 kernel, on the package just made.
arm64_kernel_tiers() {
  local status=0
  VM_KERNEL_FLAVOUR=arm64 tests/vm/run.sh build/cross-arm64 || status=1
  VM_KERNEL_FLAVOUR=arm64 tests/vm-pca953x/run.sh build/cross-arm64 || status=1
  return $status
}

# The VM tiers' programs, which run on Debian's arm64 kernel.
arm64_vm_targets=(vm_driver_tests vm_pca953x_tests vm_pca953x_bench gpio_abi_check)

cross_tests() {
  local dir=build/cross-$1 sub status=0
  for sub in "${cross_test_dirs[@]}"; do
    ctest --test-dir "$dir/$sub" -j "$jobs" --output-on-failure -E "$emulation_cannot_show" || status=1
  done
  return $status
}

host_package() {
  local dir=build/pkg
  mkdir -p "$dir"
  configure "$dir" "$(dpkg-architecture -qDEB_HOST_MULTIARCH)" -DDIDO_BUILD_TESTS=OFF || return 1
  make -s -C "$dir" -j "$jobs" dido_installed >"$dir/release-build.log" 2>&1 || { tail -n 40 "$dir/release-build.log"; return 1; }
  package_and_test "$dir"
}

echo "release tier on $jobs cores: ${steps[*]}"
step "Debian packages" install_packages || { echo "FAILED: ${failed[*]}"; exit 1; }
for target in "${steps[@]}"; do
  case "$target" in
    arm64|armhf)
      step "$target: build" cross_build "$target" || continue
      step "$target: tests under emulation" cross_tests "$target"
      step "$target: Debian package" package_and_test "build/cross-$target" || continue
      [ "$target" = arm64 ] && step "arm64: on Debian's arm64 kernel" arm64_kernel_tiers
      ;;
    package)
      step "host Debian package" host_package
      ;;
  esac
done

echo "release tier: $((SECONDS - started)) s on $jobs cores"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All release steps passed."
