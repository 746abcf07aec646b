// The metrics file that node_exporter's textfile collector reads: replaced
// whole, by rename, so a reader sees the old text or the new, never a part.
#pragma once

#include "base/result.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ncbridge {

class MetricsFile {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes report_pace{1};

    explicit MetricsFile(std::string path);

    // Replaces the file's contents with `text` (readable by everyone: the
    // exporter runs as another user). A failure is one line on standard
    // error the first time and at most once a minute afterwards, and one
    // line when writing works again; it is returned for tests, never fatal.
    Status write(std::string_view text, Clock::time_point now = Clock::now());

    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool failing_ = false;
    std::optional<Clock::time_point> last_report_;
};

}  // namespace ncbridge
