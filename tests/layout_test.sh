#!/usr/bin/env bash
# The layout shows the architecture: a file includes only from its own room
# or from rooms below it, never from one above.
#
#   ncbridge, status         the programs' entry points, command lines, settings
#   bridge                   the serial bridge: receiver, drop folder, delivery
#   queue                    the durable queue: outbox, settlement, claims
#   framing                  where a program ends: bytes and times in, receipts out
#   line, macro              the serial line; the macro export
#   service                  the service's eyes: status, metrics, notify, audit
#   controller               the controller adapter
#   base                     errors, the system-call seam, text, files
set -euo pipefail
src=${1:-$(dirname "${BASH_SOURCE[0]}")/../src}
declare -A level=([base]=0 [controller]=1 [service]=2 [line]=3 [macro]=3 [framing]=4 [queue]=5 [bridge]=6
                  [ncbridge]=7 [status]=7)
wrong=0
for file in "$src"/*/*; do
    room=$(basename "$(dirname "$file")")
    [ -n "${level[$room]+set}" ] || { echo "$file: in no known room" >&2; wrong=1; continue; }
    while IFS= read -r included; do
        target=${included%%/*}
        [ "$target" = "$included" ] && continue   # a system or library header
        [ -n "${level[$target]+set}" ] || continue
        if [ "$target" != "$room" ] && [ "${level[$target]}" -ge "${level[$room]}" ]; then
            echo "$file includes $included: $room may not reach $target" >&2
            wrong=1
        fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done
exit "$wrong"
