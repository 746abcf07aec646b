#!/usr/bin/env bash
# Scrapes a folder of ncbridge metrics files as Prometheus would: through the
# real prometheus-node-exporter and its textfile collector, over HTTP. Checks
# that the collector read every file without error and that every ncbridge
# metric arrived with its help and type and with as many series as the files
# hold.
#
#   scripts/check-metrics-scrape.sh FOLDER
#
# Exit status: 0 all well, 1 a check failed, 77 no prometheus-node-exporter
# (Debian package prometheus-node-exporter) or curl on this machine.
set -euo pipefail

[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: $0 FOLDER" >&2; exit 2; }
folder=$(realpath "$1")
exporter=$(command -v prometheus-node-exporter || command -v node_exporter || true)
if [ -z "$exporter" ] || ! command -v curl >/dev/null; then
    echo "prometheus-node-exporter or curl is not installed: nothing scraped" >&2
    exit 77
fi

families=(
    ncbridge_build_info ncbridge_stopped ncbridge_line_up ncbridge_controller_up ncbridge_controller_state_since_timestamp_seconds
    ncbridge_programs_received_total ncbridge_programs_delivered_total ncbridge_programs_rejected_total
    ncbridge_outbox_programs ncbridge_oldest_waiting_timestamp_seconds ncbridge_delivery_retries_total
    ncbridge_bytes_received_total ncbridge_line_errors_total ncbridge_last_delivery_timestamp_seconds
    ncbridge_delivery_waiting
)
# Written only once a program with a name was delivered.
optional_families=(ncbridge_last_program_info)

work=$(mktemp -d)
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# A free port is found by trying: the exporter stops at once on a port in use.
scraped=no
for _ in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 40000))
    "$exporter" --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
        --collector.textfile --collector.textfile.directory="$folder" >"$work/exporter.log" 2>&1 &
    pid=$!
    # Up to 60 s for a slow machine to start it.
    for _ in $(seq 600); do
        if curl -sf -o "$work/metrics" "http://127.0.0.1:$port/metrics"; then scraped=yes; break 2; fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
done
if [ "$scraped" != yes ]; then
    echo "FAILED: prometheus-node-exporter did not answer; its log:" >&2
    sed 's/^/    /' "$work/exporter.log" >&2
    exit 1
fi

failed=0
fail() { echo "FAILED: $*"; failed=1; }
metrics=$work/metrics

grep -qx 'node_textfile_scrape_error 0' "$metrics" ||
    fail "node_textfile_scrape_error is not 0: $(grep '^node_textfile_scrape_error' "$metrics" || echo missing)"
shopt -s nullglob
files=("$folder"/*.prom)
[ ${#files[@]} -gt 0 ] || fail "no *.prom file in $folder"
for file in "${files[@]}"; do
    # The label holds the path (the name alone in older exporters), escaped.
    path_label=${file//\\/\\\\}
    name_label=$(basename "$path_label")
    grep -qF -e "node_textfile_mtime_seconds{file=\"$path_label\"}" -e "node_textfile_mtime_seconds{file=\"$name_label\"}" \
        "$metrics" || fail "$(basename "$file") was not read"
done
for family in "${families[@]}"; do
    grep -q "^# HELP $family " "$metrics" || fail "$family has no HELP"
    grep -q "^# TYPE $family " "$metrics" || fail "$family has no TYPE"
    want=$(cat "${files[@]}" /dev/null | grep -c "^$family{" || true)
    got=$(grep -c "^$family{" "$metrics" || true)
    [ "$want" -gt 0 ] || fail "$family is in none of the files"
    [ "$got" = "$want" ] || fail "$family: $got series scraped, $want in the files"
done

for family in "${optional_families[@]}"; do
    want=$(cat "${files[@]}" /dev/null | grep -c "^$family{" || true)
    got=$(grep -c "^$family{" "$metrics" || true)
    [ "$got" = "$want" ] || fail "$family: $got series scraped, $want in the files"
    [ "$want" -eq 0 ] || grep -q "^# TYPE $family " "$metrics" || fail "$family has no TYPE"
done

grep '^ncbridge_' "$metrics"
echo "scraped ${#files[@]} file(s) from $folder through $exporter on port $port"
exit "$failed"
