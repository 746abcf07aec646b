#!/usr/bin/env bash
# Installs, from Debian's archive, the packages that building and testing
# ncbridge needs, when they are missing. Arguments name further packages.
set -euo pipefail

wanted=(cmake make g++ googletest libgmock-dev "$@")
missing=()
for package in "${wanted[@]}"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q --no-install-recommends "${missing[@]}" || {
    apt-get update -q || true
    apt-get install -y -q --no-install-recommends "${missing[@]}"
}
