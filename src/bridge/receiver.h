// The receiving side of the serial bridge: reads the line all the time,
// frames what arrives into programs, stores each complete program in the
// outbox (and in temp.txt) and keeps each damaged or incomplete receipt in
// rejected/, with a hint when it looks like the sender's settings differ from
// the line's. It never waits for the controller. A line that is lost (an
// adapter pulled out) is closed and opened again every 2 s. A program that
// cannot be stored (a full or failing disk) waits in memory, with all that
// is received after it, and is stored again every 2 s; the line is read on
// meanwhile.
#pragma once

#include "bridge/bridge_events.h"
#include "base/os.h"
#include "queue/outbox.h"
#include "framing/program_framing.h"
#include "line/serial_line.h"

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace ncbridge {

// Where the receiver's bytes come from: the serial line, or a fake in tests.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual serial::LineRead receive(std::span<char> buffer, std::chrono::milliseconds wait, int wake_fd) = 0;
    virtual std::optional<serial::LineCounters> counters() const = 0;
    // The parity the bridge checks itself (see serial::ParityChecker); none
    // where the line checks it.
    virtual std::optional<serial::Parity> checked_parity() const { return std::nullopt; }
};

struct ReceiverSettings {
    std::string line_path;
    // The line's settings, for the hint to a sender that does not match them.
    serial::LineSettings line;
    FramerTimes framing;
    bool idle_notices = true;  // "Found no data!" after each quiet read wait
    std::chrono::milliseconds reopen_interval{2000};
    size_t program_limit = max_program_size;
    std::string last_program_file = "temp.txt";
    // While programs cannot be stored, they are tried again this often.
    std::chrono::milliseconds store_retry_interval{2000};
    // The memory that programs waiting to be stored may take; a program
    // that does not fit any more is lost.
    size_t held_memory_limit = 64 * 1024 * 1024;
    // Where programs still held at a stop are written, to be taken in at
    // the next start ahead of anything received then; "" for nowhere (they
    // are lost). A folder on another file system, such as the service's
    // runtime directory.
    std::string held_folder;
    // A receipt that points to a sender whose settings differ from the
    // line's says so at the end of its rejection line, at most this often.
    std::chrono::milliseconds sender_hint_interval{60000};
    // The side says it is alive at least this often (Monitor::heartbeat_period()).
    std::chrono::milliseconds heartbeat_period{1000};
};


using ByteSourceOpener = std::function<Result<std::unique_ptr<ByteSource>>()>;

// The serial line as a byte source.
std::unique_ptr<ByteSource> serial_byte_source(serial::SerialLine line);

// Runs until `wake` is signalled. Bytes the driver holds by then are still
// framed; a receipt in progress after them is kept in rejected/ as
// incomplete, and a program that still cannot be stored goes to the held
// folder, or is lost. Programs found in the held folder are stored first. `line` is
// open; `reopen` opens it again.
void run_receiver(std::unique_ptr<ByteSource> line, const ByteSourceOpener& reopen, std::span<char> buffer,
                  Outbox& outbox, const os::Wakeup& wake, const ReceiverSettings& settings, BridgeEvents& events);

}  // namespace ncbridge
