#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the Python example on the built library, compares its segments with
# the command-line host's, then builds the package as a wheel and installs
# it offline, as a user would.
# usage: python_example_test.sh LIBRARY CLI SOURCE_DIR MODEL WAV
set -eu
for f in "$@"; do
    case $f in *.bin | *.wav) [ -e "$f" ] || { [ "${CI:-}" = true ] && { echo "missing $f"; exit 1; }; echo "skipped: missing $f"; exit 77; } ;; esac
done
lib=$1 cli=$2 src=$3 model=$4 wav=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
expected=$("$cli" -m "$model" -f csv "$wav" | tail -n +2 | tr -d '\r' |
    awk -F, '{printf "%sSegment(t0_ms=%s, t1_ms=%s)", (NR > 1 ? ", " : ""), $2, $3}')
out=$(QUELT_LIBRARY=$lib PYTHONPATH=$src/python python3 "$src/examples/quelt_example.py" "$model" "$wav" 2>/dev/null)
printf '%s\n' "$out"
printf '%s\n' "$out" | grep -qx "version 1.0.0"
printf '%s\n' "$out" | grep -qxF "file [$expected]"
printf '%s\n' "$out" | grep -qxF "buffer [$expected]"
printf '%s\n' "$out" | grep -qxF "error cannot open /nonexistent.wav: No such file or directory"

# A wheel, built with no network, and the source tree installed with pip.
cp -r "$src/python" "$work/src"
python3 -m build --no-isolation --wheel --outdir "$work/dist" "$work/src" >/dev/null
ls "$work/dist"/quelt-1.0.0-py3-none-any.whl
python3 -m pip install --no-build-isolation --no-index --no-deps --target "$work/site" "$work/src" >/dev/null
[ -f "$work/site/quelt/py.typed" ] || { echo "py.typed is not installed"; exit 1; }
got=$(cd "$work" && QUELT_LIBRARY=$lib PYTHONPATH=$work/site python3 -c 'import quelt, sys; print(quelt.__file__); print(quelt.version())')
printf '%s\n' "$got" | grep -q "^$work/site/quelt/__init__.py$"
printf '%s\n' "$got" | grep -qx "1.0.0"
# The README's offline venv: Debian's numpy and Dask show
# through, and pip installs the package alone.
python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --no-build-isolation --no-index "$work/src" >/dev/null
got=$(cd "$work" && QUELT_LIBRARY=$lib "$work/venv/bin/python" -c 'import quelt, sys; quelt.load(sys.argv[1]); print(quelt.segments(sys.argv[2])[0])' "$model" "$wav")
[ "$got" = "Segment(t0_ms=320, t1_ms=2270)" ] || { echo "venv: $got"; exit 1; }
echo "python example and package: ok"
