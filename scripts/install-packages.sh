#!/usr/bin/env bash
# Installs the named Debian packages that are missing, from Debian's
# archive; the package index is refreshed only when an install needs it.
#
#   scripts/install-packages.sh PACKAGE...
set -euo pipefail

missing=()
for package in "$@"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Packages of the 32-bit build (name:i386) need the architecture and its
# package index.
refresh=no
if [[ " ${missing[*]}" == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    refresh=yes
fi
# Another apt or dpkg may be running (a second build on the same machine):
# wait for its lock instead of failing at once.
apt=(apt-get -o DPkg::Lock::Timeout=300)
if [ "$refresh" = yes ]; then
    "${apt[@]}" update -q || echo "warning: apt-get update reported errors" >&2
fi
"${apt[@]}" install -y -q --no-install-recommends "${missing[@]}" || {
    # A third-party source that cannot be reached must not stop the install:
    # everything needed comes from Debian's archive.
    "${apt[@]}" update -q || echo "warning: apt-get update reported errors" >&2
    "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"
}
