#!/usr/bin/env bash
# The long run of the framer's model of senders (tests/framing_model_test.cpp):
# many more cases than CI tries, over several seeds. Prints each seed's
# outcome and the time it took; exits 1 at the first failure, which
# RapidCheck shows shrunk with the seed that repeats it.
#
#   scripts/framing-model.sh [CASES] [SEEDS]     default 100000 cases, 5 seeds
#
# Builds build/ci's framing_model_test first. The drop folder property takes
# a fiftieth of the cases (each writes files and syncs them).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
cases=${1:-100000}
seeds=${2:-5}
cmake --preset ci -B build/ci >/dev/null
cmake --build build/ci -j2 --target framing_model_test >/dev/null
for seed in $(seq 1 "$seeds"); do
    started=$(date +%s)
    RC_PARAMS="max_success=$cases seed=$seed verbose_progress=0" build/ci/tests/framing_model_test --gtest_brief=1 \
        >"build/ci/framing-model-$seed.log" 2>&1 || { cat "build/ci/framing-model-$seed.log"; exit 1; }
    echo "seed $seed: $cases cases each passed in $(($(date +%s) - started)) s"
done
