#!/usr/bin/env bash
# Installs the .deb files of DIR into a temporary root (dpkg -x, no root needed, the machine's own
# packages untouched), then: builds a small C host against liblumvex-dev with pkg-config (and with its CMake package) and runs it,
# runs the packaged 'lumvex devices --virtual', and imports the packaged Python module. Also checks
# the packages' names, the library's SONAME and that libpipewire is recommended, not required.
# Usage: check_packages.sh DIR
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for name in liblumvex1 liblumvex-dev lumvex-tools python3-lumvex; do
  deb=$(ls "$dir"/${name}_*.deb 2>/dev/null | head -n1)
  [ -n "$deb" ] || { echo "check_packages: no $name package in $dir" >&2; exit 1; }
  dpkg -x "$deb" "$root"
done
libdir=$(dirname "$(find "$root" -name 'liblumvex.so.1' | head -n1)")
soname=$(objdump -p "$libdir/liblumvex.so.1" | awk '/SONAME/ {print $2}')
[ "$soname" = liblumvex.so.1 ] || { echo "check_packages: SONAME is '$soname'" >&2; exit 1; }
depends=$(dpkg-deb -f "$(ls "$dir"/liblumvex1_*.deb)" Depends)
recommends=$(dpkg-deb -f "$(ls "$dir"/liblumvex1_*.deb)" Recommends)
case "$depends" in *pipewire*) echo "check_packages: liblumvex1 depends on PipeWire: $depends" >&2; exit 1 ;; esac
case "$recommends" in *libpipewire-0.3-0*) ;; *) echo "check_packages: libpipewire not recommended" >&2; exit 1 ;; esac

# A host built with pkg-config against the installed headers and library.
PKG_CONFIG_PATH="$libdir/pkgconfig" cc -std=c99 -Wall -Werror "$here/../consumer/consumer.c" -o "$root/consumer" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs lumvex) -Wl,-rpath,"$libdir"
"$root/consumer"

# The same host through the packaged CMake package (find_package(Lumvex)).
cmake -S "$here/../consumer" -B "$root/cmake-build" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$root/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$root/cmake-build/consumer" >/dev/null

# The packaged command (its library from the temporary root: no run path in a Debian binary).
devices=$(LD_LIBRARY_PATH="$libdir" "$root/usr/bin/lumvex" devices --virtual)
echo "$devices"
grep -q virtual.camera.back <<<"$devices"

# The packaged Python module finds the library of its own root.
PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c '
import lumvex
lumvex.virtual.activate()
ids = [camera.id for camera in lumvex.cameras()]
print("python3-lumvex:", lumvex.__file__, ids)
assert "virtual.camera.back" in ids, ids
'
echo "the packages work installed: pkg-config and CMake hosts, lumvex devices --virtual, import lumvex"
