#include "status/transfer_log_reader.h"

#include "status/file_content.h"
#include "status/json_object.h"
#include "base/os.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace ncbridge::status {
namespace {

constexpr std::string_view live_log = "transfers.log";
constexpr std::string_view compressed_suffix = ".gz";

const std::string* string_member(const JsonObject& object, std::string_view name) {
    auto found = object.find(name);
    if (found == object.end() || found->second.type != JsonValue::Type::string) return nullptr;
    return &found->second.text;
}

std::optional<std::string> optional_string(const JsonObject& object, std::string_view name) {
    const std::string* text = string_member(object, name);
    if (text == nullptr) return std::nullopt;
    return *text;
}

uint64_t count_member(const JsonObject& object, std::string_view name) {
    auto found = object.find(name);
    if (found == object.end() || found->second.type != JsonValue::Type::number) return 0;
    const std::string& text = found->second.text;
    uint64_t count = 0;
    auto [stop, failure] = std::from_chars(text.data(), text.data() + text.size(), count);
    return failure == std::errc() && stop == text.data() + text.size() ? count : 0;
}

std::optional<TransferEntry> entry_of(std::string_view line) {
    std::optional<JsonObject> object = parse_flat_json_object(line);
    if (!object) return std::nullopt;
    const std::string* time_text = string_member(*object, "time");
    const std::string* outcome = string_member(*object, "outcome");
    if (time_text == nullptr || outcome == nullptr) return std::nullopt;
    std::optional<TimePoint> time = parse_utc_timestamp(*time_text);
    if (!time || (*outcome != "delivered" && *outcome != "rejected")) return std::nullopt;
    TransferEntry entry;
    entry.time = *time;
    entry.delivered = *outcome == "delivered";
    entry.program = optional_string(*object, "program");
    entry.bytes = count_member(*object, "bytes");
    entry.sha256 = optional_string(*object, "sha256").value_or("");
    entry.reason = optional_string(*object, "reason");
    entry.tries = count_member(*object, "tries");
    entry.kept_as = optional_string(*object, "kept_as");
    return entry;
}

// Where a rotated log stands, newest first: transfers.log.1 before .2, and
// transfers.log-20260301 before -20260201. None for other names.
struct RotationRank {
    int kind;  // 0 numbered, 1 dated
    uint64_t number;
    std::string date;
};

std::optional<RotationRank> rotation_rank(std::string_view name) {
    if (name.substr(0, live_log.size()) != live_log) return std::nullopt;
    std::string_view rest = name.substr(live_log.size());
    if (rest.size() > compressed_suffix.size() && rest.substr(rest.size() - compressed_suffix.size()) == compressed_suffix) {
        rest.remove_suffix(compressed_suffix.size());
    }
    if (rest.size() < 2 || (rest[0] != '.' && rest[0] != '-')) return std::nullopt;
    const std::string_view tail = rest.substr(1);
    if (!std::all_of(tail.begin(), tail.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '_'; })) {
        return std::nullopt;
    }
    if (rest[0] == '.') {
        uint64_t number = 0;
        auto [stop, failure] = std::from_chars(tail.data(), tail.data() + tail.size(), number);
        if (failure != std::errc() || stop != tail.data() + tail.size()) return std::nullopt;
        return RotationRank{0, number, {}};
    }
    return RotationRank{1, 0, std::string(tail)};
}

bool is_compressed(std::string_view path) {
    return path.size() > compressed_suffix.size() &&
           path.substr(path.size() - compressed_suffix.size()) == compressed_suffix;
}

}  // namespace

TransferLog parse_transfer_log(std::string_view text) {
    TransferLog log;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        if (std::optional<TransferEntry> entry = entry_of(line)) log.entries.push_back(std::move(*entry));
        else ++log.skipped_lines;
    }
    return log;
}

Result<std::vector<std::string>> transfer_log_paths(const std::string& folder) {
    Result<std::vector<std::string>> names = os::list_directory(folder);
    if (!names) {
        if (os::last_errno() == ENOENT) return std::vector<std::string>{};
        return names.error();
    }
    bool live = false;
    std::vector<std::pair<RotationRank, std::string>> rotated;
    for (std::string& name : names.value()) {
        if (name == live_log) live = true;
        else if (std::optional<RotationRank> rank = rotation_rank(name)) rotated.emplace_back(std::move(*rank), std::move(name));
    }
    std::sort(rotated.begin(), rotated.end(), [](const auto& a, const auto& b) {
        if (a.first.kind != b.first.kind) return a.first.kind < b.first.kind;
        if (a.first.number != b.first.number) return a.first.number < b.first.number;
        if (a.first.date != b.first.date) return a.first.date > b.first.date;
        return a.second < b.second;
    });
    std::vector<std::string> paths;
    if (live) paths.push_back(folder + "/" + std::string(live_log));
    for (const auto& [rank, name] : rotated) paths.push_back(folder + "/" + name);
    return paths;
}

Result<TransferLog> read_transfer_log(const std::string& path) {
    if (is_compressed(path)) {
        Result<std::string> text = read_gzip_file(path);
        if (!text) return text.error();
        return parse_transfer_log(text.value());
    }
    Result<std::optional<FileContent>> content = read_file(path);
    if (!content) return content.error();
    // Rotation may have moved it since the folder was listed; its records
    // are then in the next file, or no longer kept.
    if (!content.value()) return TransferLog{};
    return parse_transfer_log(content.value()->text);
}

}  // namespace ncbridge::status
