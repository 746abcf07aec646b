#!/usr/bin/env bash
# Builds ncbridge with its stand-in controller library and runs every test.
#
#   scripts/test.sh            native build, warnings as errors
#   scripts/test.sh sanitize   with AddressSanitizer and UndefinedBehaviorSanitizer
#   scripts/test.sh thread     with ThreadSanitizer: the tests of the code that
#                              runs threads (the bridge, its outbox, delivery,
#                              folder intake and monitor)
#   scripts/test.sh i386       32-bit x86 build, run under qemu-i386
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

flavour=${1:-native}
case "$flavour" in
    native)   preset=ci;       extra=() ;;
    sanitize) preset=sanitize; extra=() ;;
    thread)   preset=thread;   extra=() ;;
    i386)     preset=i386;     extra=(g++-multilib qemu-user nettle-dev:i386 zlib1g-dev:i386 libsystemd-dev:i386) ;;
    *) echo "usage: scripts/test.sh [native|sanitize|thread|i386]" >&2; exit 2 ;;
esac
scripts/install-build-deps.sh "${extra[@]}"

build=build/$preset
cmake --preset "$preset" -B "$build" >/dev/null
targets=()
selected=()
if [ "$flavour" = thread ]; then
    # Code that runs on one thread gives ThreadSanitizer nothing to find.
    targets=(--target ncbridge serial_bridge_e2e_test bridge_edges_e2e_test outbox_test receiver_test monitor_test
             delivery_test folder_intake_test durability_test)
    # Of the durability sweeps, the one whose three sides run on threads at once.
    selected=(-R '^((SerialBridge|ServiceBridge|BridgeEdges|BridgeOnASmallDisk|OutboxTest|ReceiverTest|MonitorTest|DeliveryTest|Delivery/WaitedOutTest|FolderIntakeTest)\.|Durability\.RandomFaults)')
fi
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
# Emulated runs are slow; the property tests take a smaller sample there.
if [ "$flavour" = i386 ]; then
    export NCBRIDGE_DOUBLE_FORMAT_SAMPLES=${NCBRIDGE_DOUBLE_FORMAT_SAMPLES:-200000}
    # The durable path's failure and crash points: every fifth one (and of
    # the restart's crash points, every 25th).
    export NCBRIDGE_FAULT_POINTS_STRIDE=${NCBRIDGE_FAULT_POINTS_STRIDE:-5}
fi
if [ "$flavour" = sanitize ]; then
    # The sweeps find faults of the durable path in the native build; here
    # they look for memory faults, which a sample shows as well.
    export NCBRIDGE_FAULT_POINTS_STRIDE=${NCBRIDGE_FAULT_POINTS_STRIDE:-4}
fi
# Two more tests than cores: the end-to-end tests spend most of their time
# waiting on timers and the line, not computing.
ctest --test-dir "$build" -j"$(($(nproc) + 2))" --output-on-failure --timeout 300 "${selected[@]}"
