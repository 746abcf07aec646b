// The default mode: programs received on the serial line are stored in
// temp.txt and downloaded to the controller, one download per program.
#pragma once

#include "cncadapter.h"
#include "result.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ncbridge {

// The most bytes gathered into one program when the line never goes quiet:
// a stream without pauses is cut here rather than filling memory.
inline constexpr size_t max_program_size = 64 * 1024 * 1024;

// Opens the line and forwards programs forever; returns only the error of a
// line that cannot be opened.
Error run_serial_bridge(const std::string& serial_port, std::span<char> receive_buffer, CncAdapter& adapter);

// Where the bytes come from: one read wait at a time, 0 meaning the wait
// passed without any.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual size_t receive(std::span<char> buffer) = 0;
};

// Where a whole program goes.
class ProgramSink {
public:
    virtual ~ProgramSink() = default;
    virtual void forward(std::string_view program) = 0;
};

// A program ends when the line has been quiet for one whole read wait: at
// 4800 baud it arrives a few bytes per read, and each piece on its own would
// reach the controller as a broken program.
class ReceiveLoop {
public:
    ReceiveLoop(ByteSource& line, ProgramSink& sink, std::span<char> buffer, size_t limit = max_program_size);

    // One read wait and what follows from it.
    void step();

private:
    void forward_collected();

    ByteSource& line_;
    ProgramSink& sink_;
    std::span<char> buffer_;
    size_t limit_;
    std::string collected_;
};

// Stores a program in temp.txt and downloads that file, printing the outcome.
class DownloadSink : public ProgramSink {
public:
    explicit DownloadSink(CncAdapter& adapter) : adapter_(adapter) {}
    void forward(std::string_view program) override;

private:
    CncAdapter& adapter_;
};

}  // namespace ncbridge
