// The names the outbox gives its files: sequence numbers, the marks of a
// settled program, and what each folder keeps. Shared by the queue, the
// settlement and the claims.
#pragma once

#include "queue/outbox.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ncbridge::outbox_names {

inline constexpr int sequence_digits = 10;
// Names of more digits would sort wrongly as text, so the counter ends here.
inline constexpr uint64_t max_sequence = 9'999'999'999;
// Numbers are reserved this many at a time: the reservation is on the disk
// before any of them is used, so none is used twice, whatever is removed.
inline constexpr uint64_t sequence_block = 100;
inline constexpr std::string_view program_extension = ".nc";
inline constexpr std::string_view receipt_extension = ".raw";

// A label as part of a file name: its letters, digits and '_', '-', '.', '+'.
std::string file_name_part(const std::string& label);
// The sequence number of a name of the outbox's own form, "<digits>" or
// "<digits>-<label>", followed by `extension`; nothing for any other name.
std::optional<uint64_t> own_sequence(std::string_view name, std::string_view extension);
// The mark a settled program bears in outbox/ until it is moved on.
const char* mark_of(Settlement::Outcome outcome);
// A marked name in outbox/: the name it was queued under and its outcome.
std::optional<std::pair<std::string, Settlement::Outcome>> marked_name(std::string_view name);

struct Numbered {
    uint64_t sequence;
    std::string name;
    bool operator<(const Numbered& other) const {
        return sequence != other.sequence ? sequence < other.sequence : name < other.name;
    }
};

// The programs and receipts kept in `folder`, oldest first.
Result<std::vector<Numbered>> kept_files(const std::string& folder);

}  // namespace ncbridge::outbox_names
