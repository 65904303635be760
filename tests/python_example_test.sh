#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the Python example against the built library and compares its
# documents with the command-line host's.
# usage: python_example_test.sh LIBRARY CLI EXAMPLE MODEL WAV
set -eu
for f in "$@"; do
    case $f in *.bin | *.wav) [ -e "$f" ] || { [ "${CI:-}" = true ] && { echo "missing $f"; exit 1; }; echo "skipped: missing $f"; exit 77; } ;; esac
done
lib=$1 cli=$2 example=$3 model=$4 wav=$5
expected=$("$cli" -q -m "$model" "$wav")
out=$(python3 "$example" --lib "$lib" "$model" "$wav" 2>/dev/null)
printf '%s\n' "$out"
printf '%s\n' "$out" | grep -qx "version 1.0.0"
printf '%s\n' "$out" | grep -qxF "file $expected"
printf '%s\n' "$out" | grep -qxF "buffer $expected"
printf '%s\n' "$out" | grep -qxF "error cannot open file: /nonexistent.wav"
printf '%s\n' "$out" | grep -qxF "last error cannot open file: /nonexistent.wav"
