/*
 * Finds a folder's transfer logs, the live one and its rotated copies, and turns their lines into
 * entries. transfer_log_paths lists the files newest first, and read_transfer_log goes through one
 * of them, handing each line that parse_transfer_record accepts to the visitor. Lines that do not
 * parse are counted, not treated as errors, so one damaged line does not hide the rest of a log.
 */
#include "status/transfer_log_reader.h"

#include "base/os.h"
#include "service/transfer_log.h"
#include "status/file_content.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace ncbridge::status {
namespace {

constexpr std::string_view live_log = transfer_log_file;
constexpr std::string_view compressed_suffix = ".gz";

using Json = nlohmann::json;

// The pointer refers into `object` and is valid only while that lives. A member of another type
// counts as absent.
const std::string* string_member(const Json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

std::optional<std::string> optional_string(const Json& object, const char* name) {
    const std::string* text = string_member(object, name);
    if (text == nullptr) return std::nullopt;
    return *text;
}

std::optional<uint64_t> optional_count(const Json& object, const char* name) {
    auto found = object.find(name);
    // Negative numbers and fractions such as 1.5 count as absent instead of being converted.
    if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<uint64_t>();
}

// Where a rotated log stands, newest first: transfers.log.1 before .2, and
// transfers.log-20260301 before -20260201. None for other names.
struct RotationRank {
    int kind;  // 0 numbered, 1 dated
    // Used for numbered logs and 0 for dated ones, whose `date` is compared instead.
    uint64_t number;
    std::string date;
};

std::optional<RotationRank> rotation_rank(std::string_view name) {
    if (name.substr(0, live_log.size()) != live_log) return std::nullopt;
    std::string_view rest = name.substr(live_log.size());
    // The suffix is dropped before ranking, so ".2" and ".2.gz" get the same rank.
    if (rest.size() > compressed_suffix.size() && rest.substr(rest.size() - compressed_suffix.size()) == compressed_suffix) {
        rest.remove_suffix(compressed_suffix.size());
    }
    // A separator and at least one more character are needed, which also rules out the live log's
    // own name.
    if (rest.size() < 2 || (rest[0] != '.' && rest[0] != '-')) return std::nullopt;
    const std::string_view tail = rest.substr(1);
    if (!std::all_of(tail.begin(), tail.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '_'; })) {
        return std::nullopt;
    }
    if (rest[0] == '.') {
        uint64_t number = 0;
        auto [stop, failure] = std::from_chars(tail.data(), tail.data() + tail.size(), number);
        // Refuses a number too large for 64 bits and tails such as "1-2", where the conversion
        // stops early.
        if (failure != std::errc() || stop != tail.data() + tail.size()) return std::nullopt;
        return RotationRank{0, number, {}};
    }
    // A copy, because the caller moves the name away while it keeps the rank.
    return RotationRank{1, 0, std::string(tail)};
}

bool is_compressed(std::string_view path) {
    return path.size() > compressed_suffix.size() &&
           path.substr(path.size() - compressed_suffix.size()) == compressed_suffix;
}

}  // namespace

std::optional<TransferEntry> parse_transfer_record(std::string_view line) {
    const Json object = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, broken JSON yields a discarded value, which is no object, so it ends
    // here together with valid JSON of another kind.
    if (!object.is_object()) return std::nullopt;
    const std::string* time_text = string_member(object, "time");
    const std::string* outcome = string_member(object, "outcome");
    // Only the time and the outcome are required; the other members stay empty when they are
    // missing or of the wrong type.
    if (time_text == nullptr || outcome == nullptr) return std::nullopt;
    std::optional<TimePoint> time = parse_utc_timestamp(*time_text);
    if (!time || (*outcome != "delivered" && *outcome != "rejected")) return std::nullopt;
    TransferEntry entry;
    entry.time = *time;
    entry.delivered = *outcome == "delivered";
    entry.program = optional_string(object, "program");
    entry.bytes = optional_count(object, "bytes");
    entry.sha256 = optional_string(object, "sha256");
    entry.reason = optional_string(object, "reason");
    entry.tries = optional_count(object, "tries");
    entry.kept_as = optional_string(object, "kept_as");
    entry.queued_as = optional_string(object, "queued_as");
    entry.source = optional_string(object, "source");
    entry.detail = optional_string(object, "detail");
    return entry;
}

// `skipped` is added to and not reset, so one counter can run over several files.
Status read_transfer_log(const std::string& path, size_t& skipped, const EntryVisitor& each, std::string_view mention) {
    return for_each_line(path, is_compressed(path), [&](std::string_view line) {
        // A cheap test that saves parsing. A line with a backslash is parsed anyway, since the
        // mention may be written there with JSON escapes. It is no exact filter: the mention can
        // stand in any member, so the visitor may get entries that are not about it. Lines dropped
        // here are not counted as skipped, even if damaged.
        if (!mention.empty() && line.find(mention) == std::string_view::npos &&
            line.find('\\') == std::string_view::npos) {
            return;
        }
        // Blank lines are no damage and are not counted.
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
        if (std::optional<TransferEntry> entry = parse_transfer_record(line)) each(std::move(*entry));
        else ++skipped;
    });
}

Result<std::vector<std::string>> transfer_log_paths(const std::string& folder) {
    Result<std::vector<std::string>> names = os::list_directory(folder);
    if (!names) {
        // A folder that does not exist simply has no logs; other failures are passed on.
        if (os::last_errno() == ENOENT) return std::vector<std::string>{};
        return names.error();
    }
    bool live = false;
    std::vector<std::pair<RotationRank, std::string>> rotated;
    for (std::string& name : names.value()) {
        if (name == live_log) live = true;
        else if (std::optional<RotationRank> rank = rotation_rank(name)) rotated.emplace_back(std::move(*rank), std::move(name));
    }
    // Numbered logs come before dated ones. Numbers rise, compared as numbers so that 2 precedes
    // 10, while dates fall, compared as text. Equal ranks are settled by name, which puts ".1"
    // before ".1.gz" and keeps the order the same on every run.
    std::sort(rotated.begin(), rotated.end(), [](const auto& a, const auto& b) {
        if (a.first.kind != b.first.kind) return a.first.kind < b.first.kind;
        if (a.first.number != b.first.number) return a.first.number < b.first.number;
        if (a.first.date != b.first.date) return a.first.date > b.first.date;
        return a.second < b.second;
    });
    std::vector<std::string> paths;
    // The live log goes first, as it holds the newest entries.
    if (live) paths.push_back(folder + "/" + std::string(live_log));
    for (const auto& [rank, name] : rotated) paths.push_back(folder + "/" + name);
    return paths;
}

}  // namespace ncbridge::status
