// The program's one contact with the controller, through the controller
// library: start-up, connection, program download, macro variable read.
#pragma once

#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ncbridge {

// Controller folder that programs are downloaded to, when the setting
// CNC_DOWNLOAD_FOLDER is unset or empty.
inline constexpr const char* default_download_folder = "//CNC_MEM/USER/PATH1/";
inline constexpr const char* library_log_path = "/var/log/foces32.log";

// The largest macro run read in one go: its list stays under 2 GiB.
inline constexpr uint32_t max_macro_count = 268435455;
// An error of kind too_large for a run above max_macro_count.
Status macro_count_fits(uint32_t count);

class CncAdapter {
public:
    using Pause = void (*)(std::chrono::milliseconds);

    // `ip` is held by reference and must outlive the adapter.
    CncAdapter(const std::string& ip, uint16_t port, uint16_t handle, std::string download_folder,
               Pause pause = sleep_for);
    // A temporary address would be gone before the first connect.
    CncAdapter(std::string&& ip, uint16_t port, uint16_t handle, std::string download_folder,
               Pause pause = sleep_for) = delete;

    // Starts the library and opens a connection, dropping an earlier one.
    // A library that cannot start gives an error of kind library_start, a
    // connection that is refused one of kind unreachable.
    Result<std::string> connect_cnc();

    // Sends the file's text to the controller as one NC program. A program
    // the controller holds already gives an error of kind duplicate, a
    // download that stalls one of kind stalled, a download the controller
    // will not begin (cnc_dwnstart4) one of kind declined, and a failure
    // once it has begun taking the text (cnc_download4, cnc_dwnend4) one of
    // kind refused.
    Result<std::string> download_file(const char* file_name);
    // The same for a text already read.
    Result<std::string> download_text(std::string_view text);

    // Reads `num` macro variables from `s_no` on. A `num` above
    // max_macro_count gives an error of kind too_large; a run that would pass
    // variable 4294967295 is refused with the controller's wrong-number text
    // before the library is asked.
    Result<std::vector<double>> read_macro(uint32_t s_no, uint32_t num);

    uint16_t handle() const { return handle_; }

    // How long a download or macro read may go without progress (answers
    // of "not served yet", or nothing taken) before it fails as stalled.
    void set_stall_limit(std::chrono::milliseconds limit) { stall_limit_ = limit; }

    // Called before each call into the library during a download or macro
    // read, and at least every `pace` through the adapter's own pauses, so a
    // watcher can tell a long transfer from a stuck call.
    void set_call_hook(std::function<void()> hook,
                       std::chrono::milliseconds pace = std::chrono::milliseconds::max()) {
        call_hook_ = std::move(hook);
        hook_pace_ = pace;
    }

    // Called as soon as the controller has registered a program (cnc_dwnend4
    // succeeded), before the pause that follows, so the caller can settle
    // the program's bookkeeping while the process is least likely to be
    // cut off in between. None by default.
    void set_registered_hook(std::function<void()> hook) { registered_hook_ = std::move(hook); }

    static void sleep_for(std::chrono::milliseconds duration);

private:
    // A pause in pieces of at most the hook's pace, the hook called before each.
    void watched_pause(std::chrono::milliseconds duration);

    const std::string& ip_;
    uint16_t port_;
    uint16_t handle_;
    std::string download_folder_;
    Pause pause_;
    std::chrono::milliseconds stall_limit_{std::chrono::seconds(60)};
    std::function<void()> call_hook_;
    std::chrono::milliseconds hook_pace_ = std::chrono::milliseconds::max();
    std::function<void()> registered_hook_;
};

}  // namespace ncbridge
