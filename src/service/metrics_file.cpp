#include "service/metrics_file.h"

#include "base/console.h"
#include "base/text_file.h"

namespace ncbridge {

MetricsFile::MetricsFile(std::string path) : path_(std::move(path)) {}

Status MetricsFile::write(std::string_view text, Clock::time_point now) {
    // Not synced: a file lost in a power cut is written again within 15 s.
    // Readable by everyone, whatever the umask: the exporter runs as another
    // user. The temporary name is hidden and not "*.prom", so the exporter
    // skips it.
    Status replaced = replace_file(path_, text, Durability::visible, 0644);
    if (replaced) {
        if (failing_) console::err("metrics file " + path_ + ": written again\n");
        failing_ = false;
        return replaced;
    }
    failing_ = true;
    if (!last_report_ || now - *last_report_ >= report_pace) {
        console::err("metrics file " + path_ + " cannot be written: " + replaced.error().description() + "\n");
        last_report_ = now;
    }
    return replaced;
}

}  // namespace ncbridge
