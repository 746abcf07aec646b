#!/usr/bin/env bash
# Installs, from Debian's archive, the packages that building and testing
# ncbridge needs, when they are missing. Arguments name further packages.
exec "$(dirname "${BASH_SOURCE[0]}")/install-packages.sh" cmake make g++ googletest libgmock-dev unicode-data \
    nettle-dev zlib1g-dev nlohmann-json3-dev librapidcheck-dev libsystemd-dev systemd-journal-remote "$@"
