#!/usr/bin/env bash
# Wall time and peak memory of ncbridge-status reading large transfer logs:
# a look-up of one program and a listing of rejections through one bridge's
# live log, its plain rotated log and a gzip-compressed one, each of
# RECORDS records (default 200,000, 600,000 in all), against the same over
# one log alone. Records are read as a stream, so the peak should not grow
# with the size of the logs.
#
#   bench/status_lookup_bench.sh [BUILD_DIR] [RECORDS]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$here/build}")
records=${2:-200000}
"$here/scripts/install-packages.sh" time gawk gzip >/dev/null
[ -x "$build/src/status/ncbridge-status" ] ||
    { cmake --preset default -B "$build" >/dev/null && cmake --build "$build" -j"$(nproc)" --target ncbridge-status; }
status=$build/src/status/ncbridge-status

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/metrics" "$work/one/b" "$work/three/b"

# RECORDS records as the bridge writes them, oldest first, a second apart,
# ending START seconds after 2026-01-01: one program in 10,000 is O1234,
# one in 50 rejected.
make_log() {  # make_log START FILE
    gawk -v n="$records" -v start="$1" 'BEGIN {
        for (i = 0; i < n; i++) {
            t = start - n + i
            program = (i % 10000 == 5000) ? "O1234" : sprintf("O%05d", i % 99991)
            outcome = (i % 50 == 7) ? "\"rejected\",\"reason\":\"duplicate\"" : "\"delivered\",\"reason\":null"
            printf "{\"time\":\"%s\",\"program\":\"%s\",\"bytes\":%d,\"sha256\":\"%064x\",\"outcome\":%s,\"tries\":1,\"kept_as\":\"archive/%010d-%s.nc\",\"queued_as\":\"outbox/%010d-%s.nc\",\"source\":\"line\",\"detail\":null}\n", strftime("%Y-%m-%dT%H:%M:%SZ", t, 1), program, 100 + i % 900, i, outcome, i, program, i, program
        }
    }' > "$2"
}
base=$(date -u -d 2026-01-01 +%s)
make_log $((base + 3 * records)) "$work/three/b/transfers.log"
make_log $((base + 2 * records)) "$work/three/b/transfers.log.1"
make_log $((base + records)) "$work/three/b/transfers.log.2"
gzip -n "$work/three/b/transfers.log.2"
cp "$work/three/b/transfers.log" "$work/one/b/transfers.log"

measure() {  # measure WHAT STATE_DIR ARGUMENT...
    local what=$1 state=$2
    shift 2
    /usr/bin/time -f '%M %e' -o "$work/time.txt" "$status" --metrics-dir "$work/metrics" --state-dir "$state" "$@" \
        > "$work/out.txt" || true
    read -r peak_kib seconds < <(tail -1 "$work/time.txt")
    printf '%-46s %8s s %8s KiB peak  %s lines out\n' "$what" "$seconds" "$peak_kib" "$(wc -l < "$work/out.txt")"
}
bytes=$(du -cb "$work/three/b/"* | tail -1 | cut -f1)
echo "logs: $records records in one log; $((3 * records)) in three ($bytes bytes on disk)"
measure "look-up of O1234, one log" "$work/one" O1234
measure "look-up of O1234, three logs (one gzip)" "$work/three" O1234
measure "look-up of O1234 --json, three logs" "$work/three" --json O1234
measure "--rejected --since 2026-01-01, one log" "$work/one" --rejected --since 2026-01-01
measure "--rejected --since 2026-01-01, three logs" "$work/three" --rejected --since 2026-01-01
