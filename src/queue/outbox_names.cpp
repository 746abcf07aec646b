/*
 * Builds and reads the names that carry a program's state on the disk. A name is accepted only
 * when its whole form fits, and a marked name only when what is left without its mark passes the
 * same check. The folder listing rests on that check too, so pruning, which removes from the front
 * of the list, passes over foreign files.
 */
#include "queue/outbox_names.h"

#include "base/os.h"

#include <algorithm>
#include <limits>

namespace ncbridge::outbox_names {
namespace {

bool is_label_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' ||
           c == '.' || c == '+';
}

}  // namespace

// Drops other characters rather than replacing them: "A 1/B" gives "A1B", and a label with none
// that fit gives an empty string.
std::string file_name_part(const std::string& label) {
    std::string part;
    for (char c : label) {
        if (is_label_char(c)) part += c;
    }
    return part;
}

std::optional<uint64_t> own_sequence(std::string_view name, std::string_view extension) {
    if (name.size() <= extension.size() || name.substr(name.size() - extension.size()) != extension) {
        return std::nullopt;
    }
    name.remove_suffix(extension.size());
    const auto number = leading_number(name);
    // Past the counter's range: not a name this outbox gives.
    if (!number || number->first > max_sequence) return std::nullopt;
    // For "0000000042-part.nc" this is "-part"; a lone "-" or a character outside the label set
    // rejects the name.
    const std::string_view label = name.substr(number->second);
    if (!label.empty() &&
        (label.size() == 1 || label.front() != '-' || !std::all_of(label.begin() + 1, label.end(), is_label_char))) {
        return std::nullopt;
    }
    return number->first;
}

const char* mark_of(Settlement::Outcome outcome) {
    switch (outcome) {
        case Settlement::Outcome::delivered: return ".delivered";
        case Settlement::Outcome::duplicate: return ".duplicate";
        case Settlement::Outcome::refused: return ".refused";
        case Settlement::Outcome::removed: return ".removed";
    }
    return ".settled";
}

std::optional<std::pair<std::string, Settlement::Outcome>> marked_name(std::string_view name) {
    // Removed is not looked for, as settle_oldest makes no mark for that outcome.
    for (Settlement::Outcome outcome :
         {Settlement::Outcome::delivered, Settlement::Outcome::duplicate, Settlement::Outcome::refused}) {
        const std::string_view mark = mark_of(outcome);
        if (name.size() <= mark.size() || name.substr(name.size() - mark.size()) != mark) continue;
        const std::string_view queued = name.substr(0, name.size() - mark.size());
        if (own_sequence(queued, program_extension)) return std::pair{std::string(queued), outcome};
    }
    return std::nullopt;
}

Result<std::vector<Numbered>> kept_files(const std::string& folder) {
    Result<std::vector<std::string>> names = os::list_directory(folder);
    if (!names) return names.error();
    std::vector<Numbered> kept;
    for (std::string& name : names.value()) {
        // Both extensions are tried because rejected/ holds programs and receipts together,
        // counted as one list.
        std::optional<uint64_t> sequence = own_sequence(name, program_extension);
        if (!sequence) sequence = own_sequence(name, receipt_extension);
        if (sequence) kept.push_back({*sequence, std::move(name)});
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}


}  // namespace ncbridge::outbox_names
