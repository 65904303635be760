#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs quelt into a temporary prefix, and stages it with DESTDIR, then
# builds a C program against each through find_package and through
# pkg-config and runs it on the real model; a staged /usr install must give
# pkg-config flags as plain as the system's own.
# usage: consumer_test.sh BUILD_DIR SOURCE_DIR MODEL WAV [CMAKE_GENERATOR]
set -eu
for f in "$@"; do
    case $f in *.bin | *.wav) [ -e "$f" ] || { [ "${CI:-}" = true ] && { echo "missing $f"; exit 1; }; echo "skipped: missing $f"; exit 77; } ;; esac
done
build=$1 src=$2 model=$3 wav=$4 generator=${5:-Unix Makefiles}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
expected=$("$build/quelt-segments" -q -m "$model" "$wav")
expected_live=$("$build/quelt_live_demo" "$model" "$wav" 2>/dev/null)
expected_core=$("$build/quelt_core_demo" "$model" "$wav")

check() {  # the prefix as seen from here, and the DESTDIR it was staged in
    prefix=$1 sysroot=$2
    if grep -q '#include' "$prefix/include/quelt.h"; then
        echo "quelt.h pulls in other headers"; exit 1
    fi
    for h in quelt_live.h quelt_core.h; do
        [ -e "$prefix/include/$h" ] || { echo "not installed: $h"; exit 1; }
    done
    for f in share/man/man1/quelt-segments.1 share/doc/quelt/LICENSE bin/quelt-segments; do
        [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
    done
    pc=$(dirname "$(find "$prefix" -name quelt.pc)")
    grep -qx "prefix=${prefix#"$sysroot"}" "$pc/quelt.pc" || { echo "quelt.pc does not name the prefix:"; cat "$pc/quelt.pc"; exit 1; }
    pkg() { PKG_CONFIG_PATH=$pc PKG_CONFIG_SYSROOT_DIR=$sysroot pkg-config "$@"; }
    libdir=$sysroot$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir quelt)
    [ -e "$libdir/libquelt.so" ] && [ -e "$libdir/libquelt.so.1" ] || { echo "no library in $libdir"; exit 1; }

    rm -rf "$work/cmake"
    cmake -G "$generator" -S "$src/tests/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work/cmake" >/dev/null
    got=$(LD_LIBRARY_PATH=$libdir "$work/cmake/demo" "$model" "$wav" 2>/dev/null)
    [ "$got" = "$expected" ] || { echo "find_package: got $got, want $expected"; exit 1; }
    got=$(LD_LIBRARY_PATH=$libdir "$work/cmake/live_demo" "$model" "$wav" 2>/dev/null)
    [ "$got" = "$expected_live" ] || { echo "find_package, live: got $got, want $expected_live"; exit 1; }
    got=$(LD_LIBRARY_PATH=$libdir "$work/cmake/core_demo" "$model" "$wav")
    [ "$got" = "$expected_core" ] || { echo "find_package, core: got $got, want $expected_core"; exit 1; }

    # shellcheck disable=SC2046
    cc -std=c99 -pedantic -Wall -Werror $(pkg --cflags quelt) "$src/examples/demo.c" $(pkg --libs quelt) -o "$work/demo-pc"
    got=$(LD_LIBRARY_PATH=$libdir "$work/demo-pc" "$model" "$wav" 2>/dev/null)
    [ "$got" = "$expected" ] || { echo "pkg-config: got $got, want $expected"; exit 1; }
    # shellcheck disable=SC2046
    cc -std=c99 -pedantic -Wall -Werror $(pkg --cflags quelt-live) "$src/examples/live_demo.c" $(pkg --libs quelt-live) \
        -o "$work/live-demo-pc"
    got=$(LD_LIBRARY_PATH=$libdir "$work/live-demo-pc" "$model" "$wav" 2>/dev/null)
    [ "$got" = "$expected_live" ] || { echo "pkg-config, live: got $got, want $expected_live"; exit 1; }

    # shellcheck disable=SC2046
    cc -std=c99 -pedantic -Wall -Werror $(pkg --cflags quelt-core) "$src/examples/core_demo.c" $(pkg --libs quelt-core) \
        -o "$work/core-demo-pc"
    got=$(LD_LIBRARY_PATH=$libdir "$work/core-demo-pc" "$model" "$wav")
    [ "$got" = "$expected_core" ] || { echo "pkg-config, core: got $got, want $expected_core"; exit 1; }

    out=$(LD_LIBRARY_PATH=$libdir "$prefix/bin/quelt-segments" -q -m "$model" "$wav")
    [ "$out" = "$expected" ] || { echo "installed quelt-segments: got $out"; exit 1; }
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check "$work/prefix" ""
DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/quelt >/dev/null
check "$work/stage/opt/quelt" "$work/stage"

# As a distribution installs it: nothing but -lquelt.
DESTDIR="$work/usr" cmake --install "$build" --prefix /usr >/dev/null
pc=$(dirname "$(find "$work/usr" -name quelt.pc)")
cflags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags quelt)
libs=$(PKG_CONFIG_PATH=$pc pkg-config --libs quelt)
[ -z "$cflags" ] || { echo "a /usr install gives cflags '$cflags'"; exit 1; }
[ "$libs" = "-lquelt" ] || { echo "a /usr install gives libs '$libs'"; exit 1; }
libs=$(PKG_CONFIG_PATH=$pc pkg-config --libs quelt-live)
[ "$libs" = "-lquelt-live -lquelt -lquelt-core" ] || { echo "a /usr install gives live libs '$libs'"; exit 1; }
libs=$(PKG_CONFIG_PATH=$pc pkg-config --libs quelt-core)
[ "$libs" = "-lquelt-core" ] || { echo "a /usr install gives core libs '$libs'"; exit 1; }
echo "consumer builds: ok"
