#!/usr/bin/env bash
# The mutation check: each mutant below breaks one rule the bridge keeps to
# stay durable (a sync, an order, a retry, a repair), to judge what the line
# brings (parity, the driver's counts, an adapter that reports nothing), or
# that the framer and the drop folder keep so that no program is
# cut.
# Each is applied in turn to a scratch copy of this tree, the tests of the
# durable path are built there and run, and the suite must fail for every
# mutant. Prints a table; exits 1 when a mutant lives or no longer applies.
# Not run in CI: it builds the tests once per mutant.
#
#   scripts/mutants.sh              every mutant
#   scripts/mutants.sh NAME...      the mutants named
#
# A mutant is one line: name | file | sed -E script | what it breaks, and
# optionally | the tests that judge it (the durable path's when left out),
# each a test binary, or BINARY:FILTER for the cases of it a gtest filter
# names.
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
mark-folder-sync     | src/queue/outbox_settlement.cpp | /if \(work.step == Step::sync_mark\) \{/,/work.step = Step::record;/{s/Status synced = os::sync_directory\(path\(outbox_folder, ""\)\);/Status synced = success();/} | the mark is on the disk before the record
keeping-folder-sync  | src/queue/outbox_settlement.cpp | /case Step::sync_move: \{/,/Status synced = os::sync_directory\(path\(outbox_folder/{s/Status synced = os::sync_directory\(path\(folder, ""\)\);/Status synced = success();/} | the move into archive/ or rejected/ is on the disk
mark-order           | src/queue/outbox_settlement.cpp | s/Status renamed = os::rename\(queued, marked\);/Status renamed = queued.empty() ? os::rename(queued, marked) : success();/; s/^(    const std::string marked = path\(outbox_folder, work.name\)) \+ mark_of\(work.outcome\);/\1;/ | a settled program is marked before its record
cleanup-at-start     | src/queue/outbox.cpp    | s/Status cleaned = remove_temporary_files\(dir\);/Status cleaned = dir.empty() ? remove_temporary_files(dir) : success();/ | temporary files are removed at start
counter-reservation  | src/queue/outbox.cpp    | /^Status Outbox::reserve_numbers/,/^}/{s/Durability::durable/Durability::visible/} | numbers are reserved on the disk before they are used
numbers-at-start     | src/queue/outbox.cpp    | s/if \(sequence\) highest = std::max\(highest, \*sequence\);/if (sequence \&\& folder == std::string_view(outbox_folder)) highest = std::max(highest, *sequence);/ | numbers kept in archive/ and rejected/ count at start
lock-order           | src/queue/outbox.cpp    | /Status locked = outbox->take_lock\(\);/,/if \(!locked\) return locked.error\(\);/d; s/^(    outbox->next_sequence_ = highest \+ 1;)/    Status locked = outbox->take_lock();\n    if (!locked) return locked.error();\n\1/ | the lock is taken before anything is touched
eintr-retry          | src/base/os.cpp          | /^Status write_all/,/^}/{/if \(errno == EINTR\) continue;/d} | a write interrupted by a signal is repeated
held-program         | src/bridge/receiver.cpp  | s/held_\.push_back\(std::move\(receipt\)\);/(void)receipt;/ | a program that cannot be stored is held, not dropped
line-release         | src/line/serial_line.cpp | /^void SerialLine::release/,/^}/{/TIOCNXCL/d} | exclusive use of the line is given up at every close
mark-wait            | src/bridge/delivery.cpp  | s/^            if \(outbox_.mark_unfinished\(\)\) \{/            if (outbox_.mark_unfinished() \&\& outbox_.stopped()) {/ | nothing is downloaded while a mark is not on the disk
framed-comment       | src/framing/program_framing.cpp | /case State::framed:/,/case State::unframed:/{s/if \(byte == '%' \&\& !end_.in_comment\(\)\) return close_at_percent/if (byte == '%') return close_at_percent/} | a '%' in a comment of a framed program is text | program_framing_test framing_model_test
semicolon-comment    | src/framing/nc_program.cpp | s/if \(c == '\(' .. c == ';'\) \{/if (c == '(') {/ | a ';' opens a comment to the end of its block | program_framing_test framing_model_test
end-word-complete    | src/framing/nc_program.cpp | s/return block_has_words_ \? block_ends_ :/return block_has_words_ ? block_ends_ or word_is_end() :/ | an end word counts once complete | program_framing_test framing_model_test
last-end-word        | src/framing/program_framing.cpp | s/const bool program_ended = end_.ends_if_nothing_follows\(\);/const bool program_ended = end_.at_end_of_program();/ | an end word sent last ends the program after the incomplete silence | program_framing_test framing_model_test
writer-lease         | src/bridge/folder_intake.cpp | s/if \(writers == os::Writers::some ..$/if (false or/ | a file held open for writing is not taken | folder_intake_test framing_model_test
read-check           | src/bridge/folder_intake.cpp | /!file.settled\) return false;/d | a file written while it is read is read again | folder_intake_test framing_model_test
recorded-note        | src/service/record_journal.cpp | /^Status RecordJournal::settle/,/^}/{s/if \(entry.keep_note\) \{/if (false) {/} | a record's note says it is written in the step that makes it durable | durability_test:*AcrossEveryCopyOfTheRotatedLog record_journal_test
rotated-copies       | src/service/record_journal.cpp | s/if \(!rotated_copy \&\& !is_at\(seen.value\(\), place\)\) continue;/if (!(rotated_copy \&\& name == log_name) \&\& !is_at(seen.value(), place)) continue;/ | a noted record is looked up in every rotated copy of the log | durability_test:*AcrossEveryCopyOfTheRotatedLog record_journal_test
compressed-copies    | src/service/record_journal.cpp | s/const bool compressed = name.ends_with\(".gz"\)/const bool compressed = false \&\& name.ends_with(".gz")/ | compressed copies are read through zlib | durability_test:*AcrossEveryCopyOfTheRotatedLog record_journal_test
note-without-mark    | src/queue/outbox_settlement.cpp | s/work = \&unfinished_.emplace_back\(\);/(void)journal_.forget(key); continue;/ | a note whose program has no mark is looked up, not dropped | durability_test:*AcrossEveryCopyOfTheRotatedLog record_journal_test
note-without-log     | src/service/record_journal.cpp | s/if \(!log \&\& entry.noted\) return log.error\(\);/if (!log) return log.error();/ | a record's note is written while the log cannot be opened
receipt-waits-note   | src/queue/outbox_settlement.cpp | s/if \(!noted \&\& !entry.noted\) return noted.error\(\);/if (false) return noted.error();/ | a receipt is kept in rejected/ only once its record's note is on the disk
receipt-folder-sync  | src/queue/outbox_settlement.cpp | s/if \(stored \&\& !stored.value\(\)\) \{/if (false) {/ | a receipt's record waits until rejected/ is synced
unkept-lookup        | src/service/record_journal.cpp | /            return check\(entry\);/d | a record whose kept file was never made is looked up again without it before it is appended | record_journal_test
claim-notes          | src/queue/outbox_claims.cpp | s/if \(state == RecordJournal::NoteState::recorded\) continue;/if (false) continue;/ | a claim's part whose record is written is not recorded again
moved-folder-sync    | src/queue/outbox_settlement.cpp | /case Step::sync_move: \{/,/work.step = Step::forget_note;/{s/Status synced = os::sync_directory\(path\(outbox_folder, ""\)\);/Status synced = success();/} | a move is durable only once both folders are synced
held-stored-once     | src/bridge/receiver.cpp  | s/if \(stored \&\& stored.value\(\)\) \{/if (false) {/ | a held copy whose program was stored is not stored again
held-owner           | src/bridge/receiver.cpp  | /bool held_folder_is_ours\(\) \{/,/^    }/{s/^        held_folder_.clear\(\);/        (void)0;/; s/^        return false;$/        return true;/} | another bridge's held folder is not used
no-follow-at-start   | src/queue/outbox.cpp    | s/if \(status \&\& !S_ISREG\(status.value\(\).st_mode\)\) return false;/if (false) return false;/; s/read_whole_file\(path.c_str\(\), limit, Links::refuse\)/read_whole_file(path.c_str(), limit, Links::follow)/ | a link under a queue's name at a start is not followed
parity-check-bridge  | src/line/parity_check.cpp | s/if \(!right_parity\(c, parity_\)\) \{/if (!right_parity(c, parity_) and false) {/ | a character of the wrong parity on a line the bridge checks is damaged | parity_check_test sender_bridge_table_test
parity-check-default | src/line/serial_line.cpp | s/\(settings.parity_checker == ParityChecker::automatic \&\&/(false \&\&/ | a serial port's 7-bit parity line is checked by the bridge unless set otherwise | serial_line_test
balance-carried      | src/line/error_balance.cpp | s/waiting = counted > marks \? counted - marks : 0;/waiting = counted * 0;/ | a count its read's marks leave unexplained is carried to the next read | receiver_test sender_bridge_table_test
count-read-early     | src/line/error_balance.cpp | s/const bool left_over = waiting > explained;/const bool left_over = waiting > explained or counted > marks;/ | a count one read ahead of its mark rejects no good program | receiver_test sender_bridge_table_test
breaks-against-breaks | src/line/error_balance.cpp | s/balance\(marks.damaged, counted.parity/balance(marks.damaged + marks.breaks, counted.parity/ | a break mark explains no parity or framing count | receiver_test sender_bridge_table_test
no-reports-drivers   | src/line/serial_line.cpp | s/^    return keeps_counters \&\&$/    return keeps_counters or/ | an adapter whose driver marks no damaged character reports no errors | sender_bridge_table_test
no-reports-counters  | src/line/serial_line.cpp | s/reports_errors\(driver, terminal_calls.get_counters\(line_fd, \&counted\) == 0\)/reports_errors(driver, terminal_calls.get_counters(line_fd, \&counted) == 0 or true)/ | an adapter without error counters reports no errors | serial_line_test
record-eintr         | src/service/transfer_log.cpp | /One write, never continued/,/^    }/{/if \(count < 0 \&\& errno == EINTR\) continue;/d} | a record's write interrupted by a signal is repeated | durability_test
fault-at-its-call    | tests/fault_injection.cpp | s/if \(number != plan_.at\) return Verdict::proceed;/if (number != plan_.at + 1) return Verdict::proceed;/ | a sweep's fault is met at the call it names | durability_test
fault-never-met      | tests/fault_injection.cpp | s/if \(number != plan_.at\) return Verdict::proceed;/if (number != plan_.at or plan_.kind != FaultPlan::Kind::crash) return Verdict::proceed;/ | a sweep whose fault never comes tries nothing | durability_test
torn-record-repair   | src/service/transfer_log.cpp | s/if \(read.value\(\) == 1 \&\& last != '\\n'\) text = "\\n";/if (false) text = "\\n";/ | a record a power cut tore is ended before the next one | durability_test
link-left-in-place   | src/bridge/delivery.cpp  | s/if \(!read \&\& replaced_by_other_than_a_file\(path\)\) \{/if (false) {/ | a link in a queued program's place is left where it is, never moved | delivery_test
rejected-numbers     | src/queue/outbox.cpp    | s/if \(sequence\) highest = std::max\(highest, \*sequence\);/if (sequence \&\& folder != std::string_view(rejected_folder)) highest = std::max(highest, *sequence);/ | numbers still in rejected/ count at a start without the counter | durability_test
block-boundary       | src/queue/outbox.cpp    | s/if \(last <= reserved_sequence_\) return success\(\);/if (last <= reserved_sequence_ + 1) return success();/ | the first number past a block is reserved before it is used | durability_test
failed-reservation   | src/queue/outbox.cpp    | /^Status Outbox::reserve_numbers/,/^}/{s/if \(!written\) return written;/(void)written;/} | a reservation that failed reserves nothing | durability_test
claim-numbers-at-start | src/queue/outbox.cpp  | s/highest = std::max\(highest, claimed.value\(\)\);/(void)claimed;/ | numbers still in a numbered claim count at a start without the counter | durability_test
counter-past-the-end | src/queue/outbox.cpp    | s/if \(outbox->next_sequence_ <= max_sequence\) \(void\)outbox->reserve_numbers/(void)outbox->reserve_numbers/ | once the numbers are used up, no counter past the last one is written | durability_test
LIST
)

# Every test binary that can catch a mutant of the durable path, the line
# or the input rules, the sweeps first (they stop at their first new
# finding); the first that fails settles a mutant that names no tests of
# its own.
default_tests=(durability_test os_test transfer_log_test text_file_test outbox_test record_journal_test
               fault_injection_test folder_intake_test receiver_test delivery_test serial_line_test
               sender_bridge_table_test)
tests=("${default_tests[@]}")
# The sweeps in a sample (NCBRIDGE_MUTANT_STRIDE, default 2), so a mutant is
# judged in minutes; 1 for all of them.
export NCBRIDGE_FAULT_POINTS_STRIDE=${NCBRIDGE_MUTANT_STRIDE:-2}

# One scratch folder per tree, so mutation runs of two checkouts never share it.
scratch=${NCBRIDGE_MUTANT_DIR:-/tmp/ncbridge-mutants/$(basename "$source_tree")}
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
# The tests the mutants asked for judge them, and only those run without one.
wanted=("$@")
needed=()
while IFS='|' read -r name _ _ _ judges; do
    name=$(echo "$name" | xargs)
    [ -z "$name" ] && continue
    if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " =~ " $name " ]]; then continue; fi
    for judge in ${judges:-${tests[*]}}; do
        test=${judge%%:*}
        [[ " ${needed[*]} " =~ " $test " ]] || needed+=("$test")
    done
done <<<"$mutants"
tests=("${needed[@]}")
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

table="mutant               | result  | caught by\n"
lived=0
while IFS='|' read -r name file script rule judges; do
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
    read -r -a judged <<<"${judges:-${default_tests[*]}}"
    targets=("${judged[@]%%:*}")
    if ! cmake --build build -j2 --target "${targets[@]}" >"$scratch/$name.build" 2>&1; then
        result=caught; by="the build"
    else
        for judge in "${judged[@]}"; do
            test=${judge%%:*}
            cases='*'
            [[ $judge == *:* ]] && cases=${judge#*:}
            if ! NCBRIDGE_FAULT_FIRST_ONLY=1 NCBRIDGE_FAULT_BASELINE=$baseline "build/tests/$test" --gtest_brief=1 --gtest_fail_fast \
                    --gtest_filter="$cases${baseline_filter[$test]:-}" >"$scratch/$name.$test" 2>&1; then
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
