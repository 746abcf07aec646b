#!/usr/bin/env bash
# Peak memory and wall time of a send-once download of a large temp.txt
# against the virtual controller. The program holds the text once and hands
# the library pointers into it, so the peak should stay under the file size
# plus 16 MiB.
#
#   bench/send_once_memory.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$here/build}")
size_mib=${2:-256}
"$here/scripts/install-packages.sh" time >/dev/null
[ -x "$build/src/ncbridge" ] || { cmake --preset default -B "$build" >/dev/null && cmake --build "$build" -j"$(nproc)" --target ncbridge; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
{
    printf '%%\nO9001 (LARGE)\n'
    { yes 'G01 X123.456 Y-78.901 Z0.250 F1500.' || true; } | head -c $((size_mib * 1024 * 1024 - 32))
    printf 'M30\n%%\n'
} > temp.txt
bytes=$(stat -c %s temp.txt)

# 4 MiB per library call keeps the progress output small; the library's log
# stays in the scratch folder, out of /var/log.
FOCAS_SIM_CHUNK=4194304 FOCAS_SIM_DIR="$work/memory" FOCAS_SIM_LOG="$work/library.log" /usr/bin/time -f '%M %e' -o time.txt \
    "$build/src/ncbridge" --nonserial > out.txt
read -r peak_kib seconds < time.txt
cmp -s temp.txt memory/O9001 || { echo "registered program differs from temp.txt" >&2; exit 1; }
limit_kib=$((bytes / 1024 + 16 * 1024))
echo "temp.txt: $bytes bytes; peak resident: $peak_kib KiB (limit $limit_kib KiB); wall: $seconds s (1 s of it the pause after the download)"
[ "$peak_kib" -le "$limit_kib" ] && echo "within the limit" || { echo "over the limit" >&2; exit 1; }
