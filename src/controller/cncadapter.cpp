/*
 * Connects to the controller through the FOCAS library, sends it NC programs and reads runs of
 * custom macro variables. Both transfers loop in the same way: offer or ask for all that is left,
 * advance by the count the library hands back, and repeat until nothing is left. RepeatPacer
 * spaces the repeats that bring no progress and ends a transfer that stalls. The call hook, when
 * set, runs before each of these transfer calls and during the settle pauses.
 */
#include "controller/cncadapter.h"

#include "base/console.h"
#include "focas.h"
#include "base/text_file.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <thread>

namespace ncbridge {
namespace {

constexpr int32_t connect_timeout_seconds = 3;
constexpr int16_t not_served_yet = 10;
constexpr int16_t nc_program = 0;
constexpr std::chrono::seconds settle_pause{1};

// The detail record of the last failure; the query's own code is ignored.
FocasDetailError detail_error(uint16_t handle) {
    FocasDetailError detail{0, 0};
    (void)cnc_getdtailerr(handle, &detail);
    return detail;
}

std::string detail_text(std::string_view prefix, const FocasDetailError& detail) {
    return std::string(prefix) + "err_no=" + std::to_string(detail.err_no) +
           ", err_dtno=" + std::to_string(detail.err_dtno);
}

// Paces calls that are repeated without progress (answers of "not served
// yet", or nothing taken): the first few at once, then further and further
// apart up to 50 ms, so a library that never serves cannot make the program
// spin; and tells when there has been no progress for too long.
class RepeatPacer {
public:
    RepeatPacer(CncAdapter::Pause pause, std::chrono::milliseconds stall_limit)
        : pause_(pause), stall_limit_(stall_limit) {}

    // Resets both the pace and the stall clock, so the limit measures time since the last
    // progress, not the length of the whole transfer.
    void progressed() {
        repeats_ = 0;
        since_ = Clock::now();
    }

    // Before a repeated call; false once the stall limit has passed.
    bool wait_before_repeat() {
        // Looked at only between calls: a library call that blocks is not cut short, and the
        // pauses may carry the wait a little past the limit.
        if (Clock::now() - since_ >= stall_limit_) return false;
        ++repeats_;
        if (repeats_ > immediate_repeats) {
            // Repeats 1 to 3 go at once; repeat 4 waits 1 << 0 = 1 ms, then 2, 4, 8, 16 and 32,
            // and repeat 10 gives 64, cut to 50. The cap of 6 keeps the shift in range.
            const unsigned doubling = std::min(repeats_ - immediate_repeats - 1, 6u);
            pause_(std::min(std::chrono::milliseconds(1u << doubling), longest_pace));
        }
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned immediate_repeats = 3;
    static constexpr std::chrono::milliseconds longest_pace{50};

    CncAdapter::Pause pause_;
    std::chrono::milliseconds stall_limit_;
    unsigned repeats_ = 0;
    // The stall clock starts at construction, so a transfer that never makes any progress also
    // ends.
    Clock::time_point since_ = Clock::now();
};

Error stalled(std::string_view call, std::chrono::milliseconds limit) {
    // Whole seconds are cut, not rounded: 1500 ms reads as 1 s, while 500 ms gives 0 and is told
    // in milliseconds instead.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return Error::of_kind(Error::Kind::stalled,
                          std::string(call) + " made no progress for " +
                              (seconds > 0 ? std::to_string(seconds) + " s" : std::to_string(limit.count()) + " ms"));
}

constexpr std::string_view download_call = "CncAdapter::download_file(): cnc_download4";
constexpr std::string_view macro_call = "CncAdapter::read_macro(): cnc_rdmacror2";

}  // namespace

CncAdapter::CncAdapter(const std::string& ip, uint16_t port, uint16_t handle, std::string download_folder,
                       Pause pause)
    : ip_(ip), port_(port), handle_(handle), download_folder_(std::move(download_folder)), pause_(pause) {}

void CncAdapter::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// Sleeps in pieces of at most hook_pace_, calling the hook before each. With a pace of 300 ms, a
// pause of 1000 ms becomes 300, 300, 300 and 100. The pace must be above zero, or the time left
// would never shrink.
void CncAdapter::watched_pause(std::chrono::milliseconds duration) {
    if (!call_hook_) {
        pause_(duration);
        return;
    }
    for (std::chrono::milliseconds left = duration; left.count() > 0;) {
        const std::chrono::milliseconds piece = std::min(left, hook_pace_);
        call_hook_();
        pause_(piece);
        left -= piece;
    }
}

// Starts the library process, gives up a handle still held, then asks for a new one, so it serves
// for reconnecting as well as for the first connection.
Result<std::string> CncAdapter::connect_cnc() {
    if (cnc_startupprocess(0, library_log_path) != 0) {
        return Error::of_kind(Error::Kind::library_start, "Statup focas proceess fail!");
    }
    console::out("Statup focas proceess success.\n\n");

    if (handle_ != 0) {
        if (cnc_freelibhndl(handle_) == 0) console::out("Disconnect from cnc success.\n");
        // Forgotten even when freeing failed, so the old handle is neither used nor freed again.
        handle_ = 0;
        watched_pause(settle_pause);
    }

    if (cnc_allclibhndl3(ip_.c_str(), port_, connect_timeout_seconds, &handle_) != 0) {
        return Error::of_kind(Error::Kind::unreachable, "CNC connect ...... Fail. ip=" + ip_ + ", port=" +
                                                            std::to_string(port_) + ", handle=" + std::to_string(handle_));
    }
    return "CNC connect ...... OK. ip=" + ip_ + ", port=" + std::to_string(port_) +
           "\nCNC focas handler = " + std::to_string(handle_);
}

Result<std::string> CncAdapter::download_file(const char* file_name) {
    // Held once: the library is handed pointers into this text.
    Result<std::string> read = read_text_file(file_name);
    if (!read) return read.error();
    return download_text(read.value());
}

// Start, data, end: the program counts as registered only once cnc_dwnend4 accepts it, so handing
// over the last byte is not yet success. An empty text skips the loop and goes from start straight
// to end.
Result<std::string> CncAdapter::download_text(std::string_view text) {
    int16_t code = cnc_dwnstart4(handle_, nc_program, download_folder_.c_str());
    if (code != 0) {
        return Error::of_kind(Error::Kind::declined, "CncAdapter::download_file(): cnc_dwnstart4 error. handler=" +
                                                         std::to_string(handle_) + ", error=" + std::to_string(code));
    }
    console::out("CncAdapter::download_file(): cnc_dwnstart4 ......  success\n");

    // The library counts in signed 32 bits; a longer text would not survive the cast below.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return conversion_error();
    auto remaining = static_cast<int32_t>(text.size());
    int32_t count = remaining;
    size_t offset = 0;
    RepeatPacer pacer(pause_, stall_limit_);
    while (remaining > 0) {
        console::out("CncAdapter::download_file(): cnc_download4 ...... left size = " + std::to_string(remaining) +
                     "\n");
        // A count the library left out of range (after "not served yet") is
        // brought back: never more than is left, never nothing.
        if (count > remaining || count < 1) count = remaining;
        const int32_t offered = count;
        if (call_hook_) call_hook_();
        code = cnc_download4(handle_, &count, text.data() + offset);
        if (code == not_served_yet) {
            if (!pacer.wait_before_repeat()) {
                return stalled(download_call, stall_limit_);
            }
            // Neither offset nor remaining has moved, so the same bytes are offered again.
            continue;
        }
        if (code != 0) {
            return Error::of_kind(Error::Kind::refused,
                                  detail_text("CncAdapter::download_file(): cnc_download4 error. ", detail_error(handle_)));
        }
        // Checked before the count is used: a negative one would move offset back, and one above
        // what was offered would push it past the text.
        if (count < 0) return conversion_error();
        if (count > offered) {
            return Error::of_kind(Error::Kind::refused, "CncAdapter::download_file(): cnc_download4 error. taken=" +
                                                            std::to_string(count) + " of " + std::to_string(offered) +
                                                            " bytes offered");
        }
        if (count == 0) {
            if (!pacer.wait_before_repeat()) {
                return stalled(download_call, stall_limit_);
            }
            count = remaining;
            continue;
        }
        pacer.progressed();
        // offset and remaining add up to the text's size throughout: of 1000 bytes with 400 taken,
        // offset becomes 400 and the next call offers the other 600.
        offset += static_cast<size_t>(count);
        remaining -= count;
        count = remaining;
    }

    if (cnc_dwnend4(handle_) != 0) {
        FocasDetailError detail = detail_error(handle_);
        if (detail.err_no == 4) {
            return Error::of_kind(Error::Kind::duplicate,
                                  detail_text("CncAdapter::download_file(): cnc_dwnend4 error. ", detail) +
                                      "\nCncAdapter::download_file(): cnc_dwnend4 error.The same NC program has "
                                      "already been registered!");
        }
        return Error::of_kind(Error::Kind::refused, detail_text("CncAdapter::downloadFil(): cnc_dwnend4 error. ", detail));
    }
    // Registered: from here on the program must never be offered again.
    if (registered_hook_) registered_hook_();
    watched_pause(settle_pause);
    return std::string("CncAdapter::download_file(): download nc file success.");
}

Status macro_count_fits(uint32_t count) {
    if (count <= max_macro_count) return success();
    return Error::of_kind(Error::Kind::too_large, "a list of " + std::to_string(count) +
                                                      " macro variables is too large (at most " +
                                                      std::to_string(max_macro_count) + ")");
}

// Checks the run before any call, then reads it in as many pieces as the library needs. A failure
// part way returns only the error, not the values read so far.
Result<std::vector<double>> CncAdapter::read_macro(uint32_t s_no, uint32_t num) {
    std::vector<double> values;
    if (Status fits = macro_count_fits(num); !fits) return fits.error();
    // A run past the last 32-bit variable number would wrap to variable 0 and
    // read variables the user never asked for.
    if (num != 0 && num - 1 > std::numeric_limits<uint32_t>::max() - s_no) {
        // With s_no 4294967295, num 1 gives 0 > 0 and passes, while num 2 gives 1 > 0 and stops
        // here. The test subtracts because s_no + num could itself overflow.
        return Error::message("Data number error\nCustom macro variable number(s_no) is wrong.");
    }
    // Sized before the first call because the library writes straight into this storage. For num 0
    // the loop is skipped and the empty list is returned as success.
    values.resize(num);

    uint32_t remaining = num;
    uint32_t count = num;
    uint32_t number = s_no;
    size_t offset = 0;
    RepeatPacer pacer(pause_, stall_limit_);
    while (remaining > 0) {
        console::out("CncAdapter::read_macro(): cnc_rdmacror2 ...... left size = " + std::to_string(remaining) + "\n");
        // Never let the library write past the end of the list, and never
        // ask it for nothing.
        if (count > remaining || count < 1) count = remaining;
        const uint32_t asked = count;
        if (call_hook_) call_hook_();
        int16_t code = cnc_rdmacror2(handle_, number, &count, values.data() + offset);
        if (code == not_served_yet) {
            if (!pacer.wait_before_repeat()) {
                return stalled(macro_call, stall_limit_);
            }
            continue;
        }
        switch (code) {
            case 0: break;
            case 2:
                return Error::message(
                    "Data block length error\nThe number of custom macro variables(*num) is 0 or less.");
            case 3: return Error::message("Data number error\nCustom macro variable number(s_no) is wrong.");
            case 6:
                return Error::message(
                    "CncAdapter::read_macro(): cnc_rdmacror2 error.\nCncAdapter::read_macro(): No custom macro option");
            default:
                return Error::message(detail_text("CncAdapter::read_macro(): cnc_rdmacror2 error. ", detail_error(handle_)));
        }
        // remaining is unsigned, so subtracting a larger count would wrap to a huge number and
        // keep the loop going past the list.
        if (count > asked) {
            return Error::message("CncAdapter::read_macro(): cnc_rdmacror2 error. read=" + std::to_string(count) +
                                  " of " + std::to_string(asked) + " variables asked");
        }
        if (count == 0) {
            if (!pacer.wait_before_repeat()) {
                return stalled(macro_call, stall_limit_);
            }
            count = remaining;
            continue;
        }
        pacer.progressed();
        // Variable number and list position move together: from 500 with 100 asked, 60 read gives
        // number 560, offset 60 and 40 remaining.
        number += count;
        offset += count;
        remaining -= count;
        count = remaining;
    }
    console::out("CncAdapter::read_macro(): reads the custom macro variables success.\n");
    watched_pause(settle_pause);
    return values;
}

}  // namespace ncbridge
