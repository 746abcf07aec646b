#!/usr/bin/env bash
# The main job, end to end, on this machine alone: ncbridge listens on a
# virtual serial line, a sample NC program is sent into the line's other end
# at the pace of a device on that line (by default 4800 baud, 7E2), and the
# program lands in the program memory of a virtual controller (the stand-in
# controller library, whose memory is a local folder).
#
#   scripts/demo.sh
#   NCBRIDGE_LINE_SETTINGS='9600 8N1' scripts/demo.sh
#
# NCBRIDGE_LINE_SETTINGS goes to ncbridge and to the sender alike.
# Builds what is missing first (in build/demo), and leaves nothing running.
# The run's files stay in build/demo/run for a look afterwards.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo=$PWD

build=build/demo
run=$repo/$build/run

say() { printf '\n== %s\n' "$*"; }
indent() { sed 's/^/    /'; }

say "building ncbridge and the virtual controller ($build)"
scripts/install-build-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNCBRIDGE_TESTS=OFF >/dev/null
cmake --build "$build" --target ncbridge -j"$(nproc)" | tail -n 1
helper=$build/virtual_serial
# The sender reads the line setting with ncbridge's own code.
helper_sources=(scripts/virtual_serial.cpp src/line/line_settings.cpp src/line/arbitrary_rate.cpp)
stale=false
[ -x "$helper" ] || stale=true
for source in "${helper_sources[@]}" src/line/line_settings.h src/line/arbitrary_rate.h src/base/result.h; do
    [ "$source" -nt "$helper" ] && stale=true
done
if $stale; then
    c++ -std=c++20 -O2 -Wall -Wextra -Isrc -o "$helper" "${helper_sources[@]}" -lutil
fi
ncbridge=$repo/$build/src/ncbridge

rm -rf "$run"
mkdir -p "$run/work" "$run/cnc_memory"
cat >"$run/O0101.nc" <<'EOF'
%
O0101 (DEMO: FACE AND DRILL)
N10 G21 G17 G40 G49 G80 G90
N20 T1 M06 (FACE MILL D50)
N30 G54 G00 X-30. Y0. S1200 M03
N40 G43 H01 Z5. M08
N50 G01 Z-0.5 F300.
N60 X130. F600.
N70 G00 Z5.
N80 T2 M06 (DRILL D8.5)
N90 G00 X20. Y20. S900 M03
N100 G43 H02 Z5. M08
N110 G81 G99 X20. Y20. Z-12. R2. F120.
N120 X80.
N130 G80 G00 Z50. M09
N140 M05
N150 G91 G28 Z0.
N160 M30
%
EOF

helper_pid=
bridge_pid=
stop_all() {
    # Only the two processes this script started, by their ids.
    local pid
    for pid in $bridge_pid $helper_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    bridge_pid=
    helper_pid=
    rm -f "$run/ttyDEMO"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

export NCBRIDGE_LINE_SETTINGS=${NCBRIDGE_LINE_SETTINGS:-4800 7E2}

say "making a virtual serial line pair"
"$helper" "$run/ttyDEMO" "$run/O0101.nc" >"$run/line.log" 2>&1 &
helper_pid=$!
for _ in $(seq 50); do [ -L "$run/ttyDEMO" ] && break; sleep 0.1; done
[ -L "$run/ttyDEMO" ] || { cat "$run/line.log"; exit 1; }
indent <"$run/line.log"

say "starting: NCBRIDGE_LINE_SETTINGS='$NCBRIDGE_LINE_SETTINGS' ncbridge -p $run/ttyDEMO   (controller 127.0.0.1, memory in $run/cnc_memory)"
(
    cd "$run/work"
    export FOCAS_SIM_DIR=$run/cnc_memory
    # The virtual controller's log stays with the run, not in /var/log.
    export FOCAS_SIM_LOG=$run/library.log
    exec "$ncbridge" -p "$run/ttyDEMO"
) >"$run/ncbridge.out" 2>"$run/ncbridge.err" &
bridge_pid=$!

# The sender starts once ncbridge has set the line to its rate; the program
# is registered as soon as its closing % has arrived. However slow the line,
# the wait ends when either side has stopped, or ten seconds after the
# sender is through.
sent_at=
for ((tenths = 0; ; tenths++)); do
    grep -q 'download nc file success\|cnc_dwn.*error' "$run/ncbridge.out" "$run/ncbridge.err" 2>/dev/null && break
    kill -0 "$bridge_pid" 2>/dev/null || break
    kill -0 "$helper_pid" 2>/dev/null || break
    if [ -z "$sent_at" ] && grep -q '^sent;' "$run/line.log"; then sent_at=$tenths; fi
    if [ -n "$sent_at" ] && [ $((tenths - sent_at)) -ge 100 ]; then break; fi
    sleep 0.1
done
sleep 0.6  # one more quiet read wait, to show the bridge listening again
stop_all

say "the sender on the other end of the line"
indent <"$run/line.log"
say "ncbridge's standard output"
indent <"$run/ncbridge.out"
say "ncbridge's standard error"
indent <"$run/ncbridge.err"

say "programs registered in the virtual controller ($run/cnc_memory)"
ls -l "$run/cnc_memory" | tail -n +2 | indent
# The program is the text from its opening to its closing %; the line feed
# the file ends with comes after it.
printf '%s' "$(cat "$run/O0101.nc")" >"$run/O0101.expected"
say "the bridge's folders in $run/work"
(cd "$run/work" && ls -R outbox archive rejected) | indent
if cmp -s "$run/O0101.expected" "$run/cnc_memory/O0101"; then
    say "O0101 arrived whole: the registered program is the sent text from % to %, byte for byte"
    indent <"$run/cnc_memory/O0101"
    echo
    echo "nothing left running; the run's files are in $run"
else
    say "O0101 did not arrive as sent"
    exit 1
fi
