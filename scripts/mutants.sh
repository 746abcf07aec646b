#!/usr/bin/env bash
# The mutation check of the durable path: each mutant below breaks one rule
# the bridge keeps to stay durable (a sync, an order, a retry, a repair).
# Each is applied in turn to a scratch copy of this tree, the tests of the
# durable path are built there and run, and the suite must fail for every
# mutant. Prints a table; exits 1 when a mutant lives or no longer applies.
# Not run in CI: it builds the tests once per mutant.
#
#   scripts/mutants.sh              every mutant
#   scripts/mutants.sh NAME...      the mutants named
#
# A mutant is one line: name | file | sed -E script | what it breaks.
# A sed script that no longer changes its file shows as "stale": update it
# with the code it mutates.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source_tree=$PWD

mutants=$(cat <<'LIST'
program-fsync        | src/base/text_file.cpp   | /Status ReplacementFile::commit/,/^}/{s/Status synced = os::sync\(file_.get\(\), temporary_\);/Status synced = success();/} | a file written whole is synced before its rename
folder-sync          | src/base/text_file.cpp   | s/if \(durability == Durability::durable\) return os::sync_directory\(folder_of\(path_\)\);/if (durability == Durability::durable \&\& path_.empty()) return os::sync_directory(folder_of(path_));/ | a renamed file's folder is synced
log-fsync            | src/service/transfer_log.cpp | /^Status TransferLogAppend::append/,/^}/{s/Status synced = os::sync\(fd, path_\);/Status synced = success();/} | a record is synced before the next step
record-repair        | src/service/transfer_log.cpp | s/if \(read.value\(\) == 1 \&\& last != '\\n'\) text = "\\n";/if (read.value() == 1 \&\& last == '\\0') text = "\\n";/ | a fragment left in transfers.log is ended before the next record
mark-folder-sync     | src/bridge/outbox_settlement.cpp | /if \(work.step == Step::sync_mark\) \{/,/work.step = Step::record;/{s/Status synced = os::sync_directory\(path\(outbox_folder, ""\)\);/Status synced = success();/} | the mark is on the disk before the record
keeping-folder-sync  | src/bridge/outbox_settlement.cpp | /case Step::sync_move: \{/,/Status synced = os::sync_directory\(path\(outbox_folder/{s/Status synced = os::sync_directory\(path\(folder, ""\)\);/Status synced = success();/} | the move into archive/ or rejected/ is on the disk
mark-order           | src/bridge/outbox_settlement.cpp | s/Status renamed = os::rename\(queued, marked\);/Status renamed = queued.empty() ? os::rename(queued, marked) : success();/; s/^(    const std::string marked = path\(outbox_folder, work.name\)) \+ mark_of\(work.outcome\);/\1;/ | a settled program is marked before its record
cleanup-at-start     | src/bridge/outbox.cpp    | s/Status cleaned = remove_temporary_files\(dir\);/Status cleaned = dir.empty() ? remove_temporary_files(dir) : success();/ | temporary files are removed at start
counter-reservation  | src/bridge/outbox.cpp    | /^Status Outbox::reserve_numbers/,/^}/{s/Durability::durable/Durability::visible/} | numbers are reserved on the disk before they are used
numbers-at-start     | src/bridge/outbox.cpp    | s/if \(sequence\) highest = std::max\(highest, \*sequence\);/if (sequence \&\& folder == std::string_view(outbox_folder)) highest = std::max(highest, *sequence);/ | numbers kept in archive/ and rejected/ count at start
lock-order           | src/bridge/outbox.cpp    | /Status locked = outbox->take_lock\(\);/,/if \(!locked\) return locked.error\(\);/d; s/^(    outbox->next_sequence_ = highest \+ 1;)/    Status locked = outbox->take_lock();\n    if (!locked) return locked.error();\n\1/ | the lock is taken before anything is touched
eintr-retry          | src/base/os.cpp          | /^Status write_all/,/^}/{/if \(errno == EINTR\) continue;/d} | a write interrupted by a signal is repeated
held-program         | src/bridge/receiver.cpp  | s/held_\.push_back\(std::move\(receipt\)\);/(void)receipt;/ | a program that cannot be stored is held, not dropped
mark-wait            | src/bridge/delivery.cpp  | s/^            if \(outbox_.mark_unfinished\(\)\) \{/            if (outbox_.mark_unfinished() \&\& outbox_.stopped()) {/ | nothing is downloaded while a mark is not on the disk
recorded-note        | src/service/record_journal.cpp | /^Status RecordJournal::settle/,/^}/{s/if \(entry.keep_note\) \{/if (false) {/} | a record's note says it is written in the step that makes it durable
rotated-copies       | src/service/record_journal.cpp | s/if \(!rotated_copy \&\& !is_at\(seen.value\(\), place\)\) continue;/if (!(rotated_copy \&\& name == log_name) \&\& !is_at(seen.value(), place)) continue;/ | a noted record is looked up in every rotated copy of the log
compressed-copies    | src/service/record_journal.cpp | s/const bool compressed = name.ends_with\(".gz"\)/const bool compressed = false \&\& name.ends_with(".gz")/ | compressed copies are read through zlib
note-without-mark    | src/bridge/outbox_settlement.cpp | s/work = \&unfinished_.emplace_back\(\);/(void)journal_.forget(key); continue;/ | a note whose program has no mark is looked up, not dropped
claim-notes          | src/bridge/outbox_claims.cpp | s/if \(state == RecordJournal::NoteState::recorded\) continue;/if (false) continue;/ | a claim's part whose record is written is not recorded again
moved-folder-sync    | src/bridge/outbox_settlement.cpp | /case Step::sync_move: \{/,/work.step = Step::forget_note;/{s/Status synced = os::sync_directory\(path\(outbox_folder, ""\)\);/Status synced = success();/} | a move is durable only once both folders are synced
held-stored-once     | src/bridge/receiver.cpp  | s/if \(stored \&\& stored.value\(\)\) \{/if (false) {/ | a held copy whose program was stored is not stored again
held-owner           | src/bridge/receiver.cpp  | /bool held_folder_is_ours\(\) \{/,/^    }/{s/^        held_folder_.clear\(\);/        (void)0;/; s/^        return false;$/        return true;/} | another bridge's held folder is not used
no-follow-at-start   | src/bridge/outbox.cpp    | s/if \(status \&\& !S_ISREG\(status.value\(\).st_mode\)\) return false;/if (false) return false;/; s/read_whole_file\(path.c_str\(\), limit, Links::refuse\)/read_whole_file(path.c_str(), limit, Links::follow)/ | a link under a queue's name at a start is not followed
LIST
)

# Every test binary that can catch a mutant of the durable path or the
# input rules, the sweeps first (they stop at their first new finding); the
# first that fails settles a mutant.
tests=(durability_test os_test transfer_log_test text_file_test outbox_test record_journal_test fault_injection_test
       folder_intake_test receiver_test delivery_test)
# The sweeps in a sample (NCBRIDGE_MUTANT_STRIDE, default 2), so a mutant is
# judged in minutes; 1 for all of them.
export NCBRIDGE_FAULT_POINTS_STRIDE=${NCBRIDGE_MUTANT_STRIDE:-2}

scratch=${NCBRIDGE_MUTANT_DIR:-/tmp/ncbridge-mutants}
# The tracked files as they are now, in a copy of their own: the mutants
# never touch this tree.
rm -rf "$scratch/tree" && mkdir -p "$scratch/tree" || exit 2
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$scratch/tree" || exit 2
rm -rf "$scratch/pristine" && cp -a "$scratch/tree" "$scratch/pristine" || exit 2
source_tree=$scratch/pristine
cd "$scratch/tree" || exit 2
[ -f /work/ccache.env ] && . /work/ccache.env
cmake --preset ci -B "$scratch/tree/build" >/dev/null || exit 2

# What fails without any mutant (a fault not fixed yet) cannot judge one:
# whole tests are left out, and the durability sweeps' broken cases are
# recorded, so that only a case a mutant breaks anew counts.
declare -A baseline_filter
broken_without_mutants=""
cmake --build build -j2 --target "${tests[@]}" >"$scratch/baseline.build" 2>&1 || { cat "$scratch/baseline.build"; exit 2; }
baseline=$scratch/baseline.findings
: >"$baseline"
for test in "${tests[@]}"; do
    if [ "$test" = durability_test ]; then
        NCBRIDGE_FAULT_FINDINGS=$baseline "build/tests/$test" >"$scratch/baseline.$test" 2>&1
        continue
    fi
    if ! "build/tests/$test" >"$scratch/baseline.$test" 2>&1; then
        failing=$(grep -o '^\[  FAILED  \] [A-Za-z0-9_/.]*' "$scratch/baseline.$test" | sed 's/\[  FAILED  \] //' | sort -u | paste -sd:)
        baseline_filter[$test]="-$failing"
        broken_without_mutants+=" $failing"
    fi
done
[ -s "$baseline" ] && broken_without_mutants+=" $(wc -l <"$baseline") durability cases"

wanted=("$@")
table="mutant               | result  | caught by\n"
lived=0
while IFS='|' read -r name file script rule; do
    name=$(echo "$name" | xargs); file=$(echo "$file" | xargs); script=$(echo "$script" | sed 's/^ *//; s/ *$//')
    [ -z "$name" ] && continue
    if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " =~ " $name " ]]; then continue; fi
    cp "$source_tree/$file" "$file"
    sed -E -i "$script" "$file"
    if cmp -s "$source_tree/$file" "$file"; then
        table+=$(printf '%-20s | %-7s | %s' "$name" stale "the sed script no longer changes $file")"\n"
        lived=1
        continue
    fi
    result=LIVES; by="-"
    if ! cmake --build build -j2 --target "${tests[@]}" >"$scratch/$name.build" 2>&1; then
        result=caught; by="the build"
    else
        for test in "${tests[@]}"; do
            if ! NCBRIDGE_FAULT_FIRST_ONLY=1 NCBRIDGE_FAULT_BASELINE=$baseline "build/tests/$test" --gtest_brief=1 --gtest_fail_fast \
                    --gtest_filter="${baseline_filter[$test]:-*}" >"$scratch/$name.$test" 2>&1; then
                result=caught
                by="$test: $(grep -m3 -o '^\[  FAILED  \] [A-Za-z0-9_/.]*' "$scratch/$name.$test" | sed 's/\[  FAILED  \] //' | paste -sd' ')"
                break
            fi
        done
    fi
    [ "$result" = LIVES ] && lived=1
    table+=$(printf '%-20s | %-7s | %s' "$name" "$result" "$by")"\n"
    echo "$name: $result ($rule)" >&2
    cp "$source_tree/$file" "$file"
done <<<"$mutants"
printf '%b' "$table"
[ -n "$broken_without_mutants" ] && echo "left out, failing without mutants:$broken_without_mutants"
exit $lived
