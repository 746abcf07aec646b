/*
 * Replaces a file whole: the text goes into a hidden sibling, which is then renamed over the real
 * name, so a reader finds the old text or the new one. Failures are returned every time but
 * printed at a limited pace.
 */
#include "metrics_file.h"

#include "console.h"
#include "os.h"

#include <fcntl.h>

#include <cerrno>

namespace ncbridge {

MetricsFile::MetricsFile(std::string path) : path_(std::move(path)) {
    const size_t slash = path_.rfind('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    temporary_path_ = path_.substr(0, name_start) + "." + path_.substr(name_start) + ".tmp";
}

Status MetricsFile::replace(std::string_view text) {
    {
        Result<os::FileDescriptor> file =
            os::open(temporary_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (!file) return file.error();
        // The umask can trim the mode given to open, and a leftover temporary file keeps its old
        // one, so the mode is set again.
        if (os::system_calls.fchmod(file.value().get(), 0644) != 0) return os::os_error(temporary_path_, errno);
        Status written = os::write_all(file.value().get(), text, temporary_path_);
        if (!written) return written;
    }
    if (os::system_calls.rename(temporary_path_.c_str(), path_.c_str()) != 0) return os::os_error(path_, errno);
    return success();
}

Status MetricsFile::write(std::string_view text, Clock::time_point now) {
    Status replaced = replace(text);
    if (replaced) {
        if (failing_) console::err("metrics file " + path_ + ": written again\n");
        failing_ = false;
        return replaced;
    }
    failing_ = true;
    // Success leaves last_report_ alone, so a file that keeps failing and recovering stays within
    // the pace.
    if (!last_report_ || now - *last_report_ >= report_pace) {
        console::err("metrics file " + path_ + " cannot be written: " + replaced.error().description() + "\n");
        last_report_ = now;
    }
    return replaced;
}

}  // namespace ncbridge
