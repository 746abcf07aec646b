#!/usr/bin/env bash
# Builds the Debian packages ncbridge and ncbridge-standin for one
# architecture, on a Debian 12 x86-64 build machine:
#
#   scripts/package.sh [amd64|i386] [OUTPUT_DIR] [CMAKE_ARGUMENT...]
#
# The architecture defaults to i386, the one that runs beside the maker's
# 32-bit controller library; OUTPUT_DIR to build/packages, which gets the
# .deb files (the build itself goes to OUTPUT_DIR/build/<architecture>).
# Further arguments go to CMake, e.g. -DFOCAS_LIBRARY=/opt/focas/libfwlib32.so.1
# (then no stand-in package is built).
#
# The dependencies come from dpkg-shlibdeps, which must find the libraries of
# the package's own architecture: for i386 that means the i386 architecture
# added to dpkg and libc6:i386, libstdc++6:i386, libgcc-s1:i386 and
# nettle-dev:i386 and zlib1g-dev:i386 (the SHA-256 of transfers.log;
# ncbridge-status reads compressed logs with zlib)
# installed, or the package would depend on the build machine's biarch copies
# (libc6-i386, lib32gcc-s1) and "apt-get install ./ncbridge_*_i386.deb"
# could not satisfy it. This script sets that up when run as root, and
# refuses to build a package with such dependencies.
#
# NCBRIDGE_PACKAGE_BUILD=DIR packs the programs of a build tree that already
# exists (of the same architecture, e.g. the tests' build/ci or build/i386)
# instead of building them again: the packages then hold the very programs
# the tests ran.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(dirname "$here")

arch=${1:-i386}
case "$arch" in
    amd64) preset=default; tools=(nettle-dev zlib1g-dev) ;;
    i386)  preset=i386;    tools=(g++-multilib libc6:i386 libstdc++6:i386 libgcc-s1:i386 nettle-dev:i386 zlib1g-dev:i386) ;;
    *) echo "usage: scripts/package.sh [amd64|i386] [OUTPUT_DIR] [CMAKE_ARGUMENT...]" >&2; exit 2 ;;
esac
out=$(realpath -m "${2:-$src/build/packages}")
shift $(($# < 2 ? $# : 2))
export LC_ALL=C.UTF-8

if [ "$arch" = i386 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "the i386 architecture is not known to dpkg: as root, run dpkg --add-architecture i386 && apt-get update" >&2
        exit 1
    fi
    dpkg --add-architecture i386
    apt-get -o DPkg::Lock::Timeout=300 update -q || echo "warning: apt-get update reported errors" >&2
fi
"$here/install-packages.sh" cmake make g++ dpkg-dev binutils gzip nlohmann-json3-dev "${tools[@]}"

mkdir -p "$out"
if [ -n "${NCBRIDGE_PACKAGE_BUILD:-}" ]; then
    build=$(realpath "$NCBRIDGE_PACKAGE_BUILD")
    # Only the install prefix changes; nothing compiled depends on it.
    cmake -B "$build" -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
    cmake --build "$build" -j "$(nproc)"
else
    build="$out/build/$arch"
    (cd "$src" && cmake --preset "$preset" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr \
        -DNCBRIDGE_TESTS=OFF -DNCBRIDGE_BENCHMARKS=OFF "$@" >/dev/null)
    cmake --build "$build" -j "$(nproc)"
fi
rm -f "$out"/ncbridge*_"$arch".deb
(cd "$build" && cpack -G DEB -B "$out")
rm -rf "$out/_CPack_Packages"

status=0
for deb in "$out"/ncbridge*_"$arch".deb; do
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "$(basename "$deb"): Depends: $depends"
    if grep -qE 'lib32|-i386|fwlib' <<<"$depends"; then
        echo "$(basename "$deb"): depends on biarch copies or on the controller library" >&2
        status=1
    fi
done
exit $status
