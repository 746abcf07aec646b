// The receive-and-forward loop over a scripted line: which reads become one
// program, and what is said on standard error.
#include "serial_bridge.h"

#include "os.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace ncbridge {
namespace {

// One entry per read wait: the bytes that arrive, "" for a wait that passes
// without any.
class ScriptedLine : public ByteSource {
public:
    // The script is taken by value and moved in, so a table entry shared by the test parameters
    // stays as it was.
    explicit ScriptedLine(std::vector<std::string> reads) : reads_(std::move(reads)) {}
    size_t receive(std::span<char> buffer) override {
        // A loop that waits more often than the script allows fails the test and sees a quiet
        // line, instead of reading past the end of the vector.
        if (next_ == reads_.size()) {
            ADD_FAILURE() << "more reads than scripted";
            return 0;
        }
        const std::string& bytes = reads_[next_++];
        // A scripted entry must fit the buffer the loop offers, because the copy below takes the
        // whole entry in one read.
        EXPECT_LE(bytes.size(), buffer.size());
        bytes.copy(buffer.data(), bytes.size());
        return bytes.size();
    }
    size_t reads() const { return reads_.size(); }

private:
    std::vector<std::string> reads_;
    size_t next_ = 0;
};

class RecordingSink : public ProgramSink {
public:
    void forward(std::string_view program) override { programs.emplace_back(program); }
    std::vector<std::string> programs;
};

// The seam holds a plain function, which can carry no state, so the capture finds the fixture's
// string through this pointer. It is set from SetUp to TearDown.
std::string* captured_err = nullptr;
ssize_t capture_err(int fd, const void* data, size_t size) {
    if (fd != STDERR_FILENO) return ::write(fd, data, size);
    captured_err->append(static_cast<const char*>(data), size);
    // The full size is reported as written, so the caller has no remainder to send again.
    return static_cast<ssize_t>(size);
}

struct LoopCase {
    const char* name;
    size_t limit;
    std::vector<std::string> reads;
    std::vector<std::string> programs;
    std::string err;
};
void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

class ReceiveLoopTest : public ::testing::TestWithParam<LoopCase> {
protected:
    void SetUp() override {
        captured_err = &err;
        os::system_calls.write = capture_err;
    }
    void TearDown() override {
        os::system_calls = os::real_system_calls();
        captured_err = nullptr;
    }
    std::string err;
};

TEST_P(ReceiveLoopTest, ForwardsWholePrograms) {
    const LoopCase& c = GetParam();
    ScriptedLine line(c.reads);
    RecordingSink sink;
    char buffer[16];
    ReceiveLoop loop(line, sink, buffer, c.limit);
    // One step per scripted read. Every script ends with a quiet wait, which hands on whatever is
    // still held, and a step that waited twice would run off the script.
    for (size_t i = 0; i < line.reads(); ++i) loop.step();
    EXPECT_EQ(sink.programs, c.programs);
    EXPECT_EQ(err, c.err);
}

const std::string no_data = "Found no data!\n";

// With a bound of 10, "aaaa" and "bbbb" make 8 bytes and "cccc" would make 12, so ten are
// forwarded and "cc" is held until the quiet wait. That wait ends a program and prints nothing; a
// quiet wait with nothing held prints no_data.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveLoopTest,
    ::testing::Values(
        LoopCase{"IdleLine", 100, {"", "", ""}, {}, no_data + no_data + no_data},
        LoopCase{"PiecesUntilTheLineIsQuiet", 100, {"%\nO1", "234\nG0", "1\n%\n", ""}, {"%\nO1234\nG01\n%\n"}, ""},
        LoopCase{"TwoProgramsSeparatedBySilence",
                 100,
                 {"", "%\nO1\n", "%\n", "", "", "%\nO2\n%\n", "", ""},
                 {"%\nO1\n%\n", "%\nO2\n%\n"},
                 no_data + no_data + no_data},
        LoopCase{"ZeroBytesAndParityZerosAreData", 100, {std::string("\0\0", 2), "A", ""}, {std::string("\0\0A", 3)}, ""},
        // The bound is exact: the bytes past it start the next program.
        LoopCase{"StreamWithoutPauseIsCutAtTheBound",
                 10,
                 {"aaaa", "bbbb", "cccc", ""},
                 {"aaaabbbbcc", "cc"},
                 "Received 10 bytes without a pause on the line; downloading them as one program\n"},
        LoopCase{"BoundReachedAtTheEndOfARead",
                 8,
                 {"aaaa", "bbbb", "", "c", ""},
                 {"aaaabbbb", "c"},
                 "Received 8 bytes without a pause on the line; downloading them as one program\n" + no_data}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace ncbridge
