#!/usr/bin/env bash
# Runs the shell blocks of README.md that are marked <!-- run-in-test -->
# (the demo and the trial by hand), in order, each in a shell of its own with
# errors fatal, from the source tree as it is: not a fresh checkout, so the
# demo reuses build/demo when it is up to date. The commands a new user
# pastes first must keep working.
#
#   tests/readme_blocks.sh SOURCE_DIR
#
# Each block runs within a time limit, with TMPDIR and the virtual
# controller's log in a folder of this run, removed at the end. Exit status 77
# (skipped) when a tool the blocks need is missing.
set -euo pipefail

src=$(cd "${1:?usage: readme_blocks.sh SOURCE_DIR}" && pwd)
readme=$src/README.md
block_limit=${NCBRIDGE_README_BLOCK_SECONDS:-900}

skip() {
    echo "skipped: $*"
    exit 77
}
for tool in timeout cmake make c++ awk; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
# The demo installs what it misses; only root may.
if [ "$(id -u)" -ne 0 ] && ! "$src/scripts/install-build-deps.sh" >/dev/null 2>&1; then
    skip "packages the demo needs are missing, and only root installs them"
fi

run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
mkdir "$run/tmp"

awk -v dir="$run" '
    /^<!-- run-in-test -->$/ { marked = 1; next }
    marked && /^```sh$/ { count++; file = sprintf("%s/block%02d.sh", dir, count); inside = 1; marked = 0; next }
    marked && !/^[[:space:]]*$/ {
        print "README.md:" NR ": a run-in-test mark must stand right before a sh block" > "/dev/stderr"
        failed = 1
        marked = 0
    }
    inside && /^```$/ { inside = 0; close(file); next }
    inside { print > file }
    END { exit failed }
' "$readme"

blocks=("$run"/block*.sh)
[ -e "${blocks[0]}" ] || { echo "README.md has no block marked <!-- run-in-test -->" >&2; exit 1; }

# What the caller's environment might change in the blocks stays out.
while IFS='=' read -r name _; do
    case $name in NCBRIDGE_* | FOCAS_SIM_* | CNC_*) unset "$name" ;; esac
done < <(env)

for block in "${blocks[@]}"; do
    echo "===== README block $(basename "$block" .sh), from $src:"
    sed 's/^/    /' "$block"
    started=$SECONDS
    status=0
    (
        cd "$src"
        export TMPDIR=$run/tmp FOCAS_SIM_LOG=$run/library.log
        timeout -k 10 "$block_limit" bash -e -o pipefail "$block"
    ) >"$run/output" 2>&1 || status=$?
    sed 's/^/  | /' "$run/output"
    # macro.txt, say, ends without a line feed.
    [ -z "$(tail -c 1 "$run/output")" ] || echo
    if [ "$status" -ne 0 ]; then
        [ "$status" -eq 124 ] && echo "timed out after $block_limit s"
        echo "FAILED: README block $(basename "$block" .sh) exited with $status"
        exit 1
    fi
    echo "ok ($((SECONDS - started)) s)"
done
echo "${#blocks[@]} README blocks passed"
