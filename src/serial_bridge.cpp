/*
 * Gathers bytes from the serial line into programs and hands each one to the CNC adapter by way of
 * a file. An empty read ends the program collected so far, and so does reaching the size limit.
 * Storing and downloading happen inside the same step, so the line is not read again until they
 * are done.
 */
#include "serial_bridge.h"

#include "console.h"
#include "serial_line.h"
#include "text_file.h"

#include <algorithm>

namespace ncbridge {
namespace {

constexpr const char* program_file = "temp.txt";

// Once a very long program has gone, its memory is given back.
constexpr size_t kept_capacity = 1024 * 1024;

class LineSource : public ByteSource {
public:
    explicit LineSource(serial::SerialLine& line) : line_(line) {}
    size_t receive(std::span<char> buffer) override { return line_.receive(buffer); }

private:
    serial::SerialLine& line_;
};

}  // namespace

ReceiveLoop::ReceiveLoop(ByteSource& line, ProgramSink& sink, std::span<char> buffer, size_t limit)
    : line_(line), sink_(sink), buffer_(buffer), limit_(limit) {}

void ReceiveLoop::step() {
    const size_t got = line_.receive(buffer_);
    if (got == 0) {
        if (collected_.empty()) {
            console::err("Found no data!\n");
        } else {
            forward_collected();
        }
        return;
    }
    std::string_view bytes(buffer_.data(), got);
    while (!bytes.empty()) {
        // With a limit of 10, 8 bytes collected and 5 read, 2 complete this program and 3 start
        // the next. The limit must be above zero, or nothing would ever be taken.
        const size_t taken = std::min(bytes.size(), limit_ - collected_.size());
        collected_.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
        if (collected_.size() == limit_) {
            console::err("Received " + std::to_string(limit_) +
                         " bytes without a pause on the line; downloading them as one program\n");
            forward_collected();
        }
    }
}

void ReceiveLoop::forward_collected() {
    sink_.forward(collected_);
    collected_.clear();
    // Clearing keeps the capacity; swapping with an empty temporary releases it.
    if (collected_.capacity() > kept_capacity) std::string().swap(collected_);
}

void DownloadSink::forward(std::string_view program) {
    Status stored = write_file(program_file, program);
    if (!stored) {
        console::err("Received program dropped, it could not be stored: " + stored.error().description() + "\n");
        // Going on would download a file that does not hold this program.
        return;
    }
    Result<std::string> sent = adapter_.download_file(program_file);
    if (sent) {
        console::out(sent.value() + "\n");
    } else {
        console::err(sent.error().description() + "\n");
    }
}

Error run_serial_bridge(const std::string& serial_port, std::span<char> receive_buffer, CncAdapter& adapter) {
    Result<serial::SerialLine> opened = serial::SerialLine::open(serial_port.c_str());
    if (!opened) return opened.error();
    // The source, sink and loop hold references, so opened and the adapter must stay alive while
    // the loop runs.
    LineSource line(opened.value());
    DownloadSink sink(adapter);
    ReceiveLoop loop(line, sink, receive_buffer);
    for (;;) loop.step();
}

}  // namespace ncbridge
