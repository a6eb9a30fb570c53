#!/usr/bin/env bash
# Builds the Debian packages (liblumvex1, liblumvex-dev, lumvex-tools, python3-lumvex) with
# dpkg-buildpackage from debian/, into build/packages/, runs lintian on them (any error fails), and
# checks them installed into a temporary root (tests/packages/check_packages.sh): a small host built
# with pkg-config against them, 'lumvex devices --virtual', and 'import lumvex'.
# The source is copied to build/packages/work first, because dpkg-buildpackage writes its results
# next to the source tree. Takes a few minutes (a full build of the library and the tool).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
out=build/packages
work="$out/work"
rm -rf "$work"
mkdir -p "$work/lumvex-$version"
# The tracked files and the new ones not ignored: what a commit would hold.
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$work/lumvex-$version"
jobs=${LUMVEX_PACKAGE_JOBS:-6}
(cd "$work/lumvex-$version" && DEB_BUILD_OPTIONS="parallel=$jobs nocheck" dpkg-buildpackage -us -uc -b)
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
rm -rf "$work"
ls -l "$out"/*.deb
echo "== lintian"
lintian --fail-on error --no-tag-display-limit "$out"/*.changes
echo "== the packages, installed into a temporary root"
bash tests/packages/check_packages.sh "$out"
