#include "status/transfer_output.h"

#include "status/table.h"
#include "base/text_escape.h"

namespace ncbridge::status {
namespace {

constexpr size_t shown_digest_digits = 12;

std::string json_text(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }

}  // namespace

std::string transfer_table(const std::vector<FoundTransfer>& transfers, std::string_view program, bool colour) {
    if (transfers.empty()) return "no transfer of " + terminal_text(program) + " found\n";
    Table table({{"TIME"},
                 {"BRIDGE"},
                 {"OUTCOME"},
                 {"REASON"},
                 {"TRIES", Align::right},
                 {"BYTES", Align::right},
                 {"SHA-256"}});
    for (const FoundTransfer& found : transfers) {
        const TransferEntry& entry = found.entry;
        table.add_row({{local_date_time(entry.time)},
                       {terminal_text(found.instance)},
                       entry.delivered ? Cell{"delivered", Tone::good} : Cell{"rejected", Tone::bad},
                       {entry.reason ? terminal_text(*entry.reason) : "-"},
                       {std::to_string(entry.tries)},
                       {std::to_string(entry.bytes)},
                       {terminal_text(entry.sha256.substr(0, shown_digest_digits))}});
    }
    const std::string count = std::to_string(transfers.size()) + (transfers.size() == 1 ? " transfer" : " transfers");
    return table.render(colour) + count + " of " + terminal_text(program) + "\n";
}

std::string transfer_json_lines(const std::vector<FoundTransfer>& transfers) {
    std::string lines;
    for (const FoundTransfer& found : transfers) {
        const TransferEntry& entry = found.entry;
        std::string line = "{\"time\":\"" + utc_timestamp(entry.time) + "\"";
        line += ",\"bridge\":" + json_string(found.instance);
        line += ",\"program\":" + json_text(entry.program);
        line += ",\"outcome\":" + std::string(entry.delivered ? "\"delivered\"" : "\"rejected\"");
        line += ",\"reason\":" + json_text(entry.reason);
        line += ",\"tries\":" + std::to_string(entry.tries);
        line += ",\"bytes\":" + std::to_string(entry.bytes);
        line += ",\"sha256\":" + json_string(entry.sha256);
        line += ",\"kept_as\":" + json_text(entry.kept_as);
        line += ",\"log\":" + json_string(found.log_path);
        lines += line + "}\n";
    }
    return lines;
}

}  // namespace ncbridge::status
