#!/bin/sh
# Installs quelt into a temporary prefix, and stages it with DESTDIR, then
# builds a C program against each through find_package and through
# pkg-config and runs it on the real model.
# usage: consumer_test.sh BUILD_DIR SOURCE_DIR MODEL WAV [CMAKE_GENERATOR]
set -eu
for f in "$@"; do
    case $f in *.bin | *.wav) [ -e "$f" ] || { [ "${CI:-}" = true ] && { echo "missing $f"; exit 1; }; echo "skipped: missing $f"; exit 77; } ;; esac
done
build=$1 src=$2 model=$3 wav=$4 generator=${5:-Unix Makefiles}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
expected=$("$build/quelt-segments" -q -m "$model" "$wav")

check() {  # prefix, as seen from here
    prefix=$1
    if grep -q '#include' "$prefix/include/quelt.h"; then
        echo "quelt.h pulls in other headers"; exit 1
    fi
    pc=$(dirname "$(find "$prefix" -name quelt.pc)")
    libdir=$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir quelt)
    [ -e "$libdir/libquelt.so" ] && [ -e "$libdir/libquelt.so.1" ] || { echo "no library in $libdir"; exit 1; }

    rm -rf "$work/cmake"
    cmake -G "$generator" -S "$src/tests/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work/cmake" >/dev/null
    got=$("$work/cmake/demo" "$model" "$wav" 2>/dev/null)
    [ "$got" = "$expected" ] || { echo "find_package: got $got, want $expected"; exit 1; }

    # shellcheck disable=SC2046
    cc -std=c99 -pedantic -Wall -Werror $(PKG_CONFIG_PATH=$pc pkg-config --cflags quelt) \
        "$src/examples/demo.c" $(PKG_CONFIG_PATH=$pc pkg-config --libs quelt) -o "$work/demo-pc"
    got=$(LD_LIBRARY_PATH=$libdir "$work/demo-pc" "$model" "$wav" 2>/dev/null)
    [ "$got" = "$expected" ] || { echo "pkg-config: got $got, want $expected"; exit 1; }

    out=$(LD_LIBRARY_PATH=$libdir "$prefix/bin/quelt-segments" -q -m "$model" "$wav")
    [ "$out" = "$expected" ] || { echo "installed quelt-segments: got $out"; exit 1; }
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check "$work/prefix"
DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/quelt >/dev/null
check "$work/stage/opt/quelt"
echo "consumer builds: ok"
