#!/bin/sh
# SPDX-License-Identifier: MIT
# The build runs on an x86-64 CPU without AVX: the library's core tests, and
# quelt-segments on the sample recording, under qemu as a Nehalem, give what
# they give natively.
# usage: nehalem_test.sh TESTS_BINARY CLI MODEL WAV
set -eu
tests=$1 cli=$2 model=$3 wav=$4
skip() {
    [ "${CI:-}" = true ] && { echo "$1"; exit 1; }
    echo "skipped: $1"; exit 77
}
command -v qemu-x86_64 >/dev/null || skip "qemu-x86_64 is missing (Debian package qemu-user)"
for f in "$model" "$wav"; do [ -e "$f" ] || skip "missing $f"; done
qemu="qemu-x86_64 -cpu Nehalem"
# The tests that start other programs run those natively, so they are left
# out; so are those of threads and model files, which hold no code that a
# CPU's kind changes and which emulation makes slow.
$qemu "$tests" --gtest_filter=-Cli.*:Stress.*:Concurrency.*:Lifecycle.* --gtest_brief=1
# With OMP_THREAD_LIMIT given, the program does not start itself again
# (which would run it natively).
native=$(OMP_THREAD_LIMIT=2 "$cli" -m "$model" "$wav")
emulated=$(OMP_THREAD_LIMIT=2 $qemu "$cli" -m "$model" "$wav")
[ "$emulated" = "$native" ] || { echo "under qemu: $emulated"; echo "natively:   $native"; exit 1; }
case $native in '{"segments":[{"t0_ms":'*) ;; *) echo "no segments: $native"; exit 1 ;; esac
echo "as a Nehalem: $emulated"
