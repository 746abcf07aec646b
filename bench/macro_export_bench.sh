#!/usr/bin/env bash
# A whole macro export at scale, run on demand: `ncbridge -s 1 -l COUNT`
# against the virtual controller with generated values of every magnitude
# and sign. Reports wall time and peak memory (target: the value list, 8
# bytes a variable, plus 16 MiB), and how the list line went out on standard
# output (it must be written in bounded pieces, never built whole).
#
#   bench/macro_export_bench.sh [BUILD_DIR] [COUNT]
#
# BUILD_DIR defaults to build/bench (built with the bench preset when it has
# no ncbridge yet), COUNT to 10000000. The program finds the stand-in
# controller library through its build tree's RUNPATH. Installs GNU time and
# strace from Debian's archive when they are missing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$here/build/bench}")
count=${2:-10000000}
ncbridge=$build/src/ncbridge
if [ ! -x "$ncbridge" ]; then
    (cd "$here" && cmake --preset bench -B "$build" >/dev/null && cmake --build "$build" -j"$(nproc)" --target ncbridge)
fi

"$here/scripts/install-packages.sh" time strace >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/memory"

# Only the settings chosen here reach the virtual controller; its log stays in
# the scratch folder, out of /var/log.
run() {
    (
        cd "$work"
        for name in $(compgen -e); do
            case $name in FOCAS_SIM_* | CNC_DOWNLOAD_FOLDER) unset "$name" ;; esac
        done
        export FOCAS_SIM_DIR="$work/memory" FOCAS_SIM_LOG="$work/library.log" FOCAS_SIM_MACRO_GENERATE=1
        export FOCAS_SIM_MACRO_LAST=$((count > 999999 ? count : 999999))
        exec "$@"
    )
}

echo "macro export of $count variables: $ncbridge"

# 1. Wall time and peak memory, standard output to /dev/null.
run /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$ncbridge" -s 1 -l "$count" >/dev/null
read -r wall user_s sys_s peak_kib <"$work/time"
file_bytes=$(stat -c %s "$work/macro.txt")
file_lines=$(($(wc -l <"$work/macro.txt") + 1))
[ "$file_lines" -eq $((count + 2)) ] || { echo "macro.txt has $file_lines lines, expected $((count + 2))" >&2; exit 1; }
list_kib=$((count * 8 / 1024))
target_kib=$((list_kib + 16 * 1024))
echo "wall time:         ${wall} s (including the two 1 s pauses after the reads); CPU ${user_s} s user, ${sys_s} s system"
echo "peak memory (RSS): ${peak_kib} KiB; value list ${list_kib} KiB; target under ${target_kib} KiB"
echo "macro.txt:         ${file_bytes} bytes, ${file_lines} lines"

# 2. The list line: standard output to a file, each write to it traced.
run strace -o "$work/trace" -e trace=write -e signal=none -qq "$ncbridge" -s 1 -l "$count" >"$work/out"
out_bytes=$(stat -c %s "$work/out")
line_bytes=$(($(wc -L <"$work/out") + 1))
read -r writes largest < <(awk '/^write\(1,/ { n++; v = $NF + 0; if (v > m) m = v } END { print n + 0, m + 0 }' "$work/trace")
echo "list line:         ${line_bytes} bytes of ${out_bytes} on standard output, in ${writes} writes of at most ${largest} bytes"

status=0
if [ "$peak_kib" -ge "$target_kib" ]; then
    echo "FAILED: peak memory ${peak_kib} KiB is not under ${target_kib} KiB" >&2
    status=1
fi
if [ "$largest" -gt $((1024 * 1024)) ]; then
    echo "FAILED: standard output took a piece of ${largest} bytes, more than 1 MiB" >&2
    status=1
fi
exit $status
