#!/usr/bin/env bash
# Installs the library into a fresh prefix, then builds and runs a tiny C host against it twice:
# once through find_package(Lumvex), once through pkg-config.
set -euo pipefail
source_dir=$1; build_dir=$2; work=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"; mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'liblumvex.so' | head -n1)")

cmake -S "$here" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer"

PKG_CONFIG_PATH="$libdir/pkgconfig" cc -std=c99 -Wall -Werror "$here/consumer.c" -o "$work/pc-consumer" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs lumvex)
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer"
echo "installed package works through CMake and pkg-config"
