#!/usr/bin/env bash
# Targets: cmd_args, utf8, quote, double_format and framing (the serial
# framer over scripts of marked bytes, silences, overruns and reopenings).
#
# Builds the libFuzzer targets of tests/fuzz with clang 14 (AddressSanitizer
# and UndefinedBehaviorSanitizer on) and runs each for a fixed number of
# inputs, starting from its seed corpus:
#
#   scripts/fuzz.sh [RUNS] [TARGET...]
#
# RUNS defaults to 20000 per target (a few seconds each); -1 runs until a
# fault is found or the run is stopped. TARGETs are cmd_args, utf8, quote,
# double_format and framing (default: all). New inputs that reach new code
# are kept in build/fuzz/corpus/<target>, so a longer run goes on from where
# the last one stopped; a crashing input is saved in build/fuzz/artifacts/
# and the script fails. Reproduce one with: build/fuzz/fuzz_<target> <file>.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

runs=${1:-20000}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(cmd_args utf8 quote double_format framing)

scripts/install-packages.sh cmake make clang-14 libclang-rt-14-dev
build=build/fuzz
cmake -S tests/fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    mkdir -p "$corpus"
    echo "== fuzz_$target: $runs runs"
    # The first folder takes new inputs; the seeds in the source tree stay as
    # they are. A fixed seed makes short runs repeatable.
    log="$build/fuzz_$target.log"
    status=0
    "$build/fuzz_$target" -runs="$runs" -seed=1 -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$log" >&2
        echo "fuzz_$target failed (status $status); its log is $log" >&2
        exit 1
    fi
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log"
done
