#!/usr/bin/env bash
# Builds ncbridge with its stand-in controller library and runs every test.
#
#   scripts/test.sh            native build, warnings as errors
#   scripts/test.sh sanitize   with AddressSanitizer and UndefinedBehaviorSanitizer
#   scripts/test.sh thread     with ThreadSanitizer (the bridge runs two threads)
#   scripts/test.sh i386       32-bit x86 build, run under qemu-i386
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

flavour=${1:-native}
case "$flavour" in
    native)   preset=ci;       extra=() ;;
    sanitize) preset=sanitize; extra=() ;;
    thread)   preset=thread;   extra=() ;;
    i386)     preset=i386;     extra=(g++-multilib qemu-user) ;;
    *) echo "usage: scripts/test.sh [native|sanitize|thread|i386]" >&2; exit 2 ;;
esac
scripts/install-build-deps.sh "${extra[@]}"

build=build/$preset
cmake --preset "$preset" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)"
# Emulated runs are slow; the property tests take a smaller sample there.
if [ "$flavour" = i386 ]; then export NCBRIDGE_DOUBLE_FORMAT_SAMPLES=${NCBRIDGE_DOUBLE_FORMAT_SAMPLES:-200000}; fi
# Two more tests than cores: the end-to-end tests spend most of their time
# waiting on timers and the line, not computing.
ctest --test-dir "$build" -j"$(($(nproc) + 2))" --output-on-failure --timeout 300
