# Shared by the guest scripts of the VM tiers (tests/vm/guest.sh,
# tests/vm-pca953x/guest.sh), sourced inside the VM: the console's report
# lines and the GoogleTest binaries whose tests each run in a process of
# their own (the plug-in keeps process-wide tables).
# shellcheck shell=sh

failures=0
pass() { echo "VMTEST PASS $1"; }
fail() { echo "VMTEST FAIL $1${2:+: $2}"; failures=$((failures + 1)); }
skip() { echo "VMTEST SKIP $1${2:+: $2}"; }

# Prints the output of a failed check, indented, so that it stands apart.
show() { sed 's/^/    | /' "$1"; }

# Every test of a GoogleTest binary as Suite.Name, one a line.
gtest_names() {
    "$1" --gtest_list_tests | awk '
        /^[^ ]/ { suite = $1; next }
        /^  /   { print suite $1 }'
}

# usage: run_gtest BINARY TEST SECONDS LOG — one test in a process of its own.
run_gtest() {
    if timeout "$3" "$1" --gtest_filter="$2" --gtest_color=no >"$4" 2>&1; then
        pass "$2"
    else
        show "$4"
        fail "$2"
    fi
}

# The exit status: the number of failures, at most 80.
guest_exit() {
    [ $failures -lt 80 ] || failures=80
    exit $failures
}
