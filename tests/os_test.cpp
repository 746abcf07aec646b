/*
 * Checks how the os wrappers and the console handle interrupted, short and failing system calls.
 * The fixture puts scripted functions into the global os::system_calls table; each call takes the
 * next entry from a queue the test filled, and accepted bytes collect in one string for
 * comparison. Queues, string and table outlive a test, so the fixture resets them.
 */
#include "base/console.h"
#include "base/os.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>

namespace ncbridge {
namespace {

// Each scripted write either fails with an errno or takes at most some bytes.
struct WriteStep {
    int error_number;
    // Ignored when error_number is set.
    size_t at_most;
};
std::deque<WriteStep> write_script;
std::string written;

ssize_t scripted_write(int, const void* data, size_t size) {
    // Once the script runs out, a write takes everything it is offered.
    WriteStep step{0, size};
    if (!write_script.empty()) {
        step = write_script.front();
        write_script.pop_front();
    }
    if (step.error_number != 0) {
        errno = step.error_number;
        return -1;
    }
    size_t n = std::min(size, step.at_most);
    written.append(static_cast<const char*>(data), n);
    return static_cast<ssize_t>(n);
}

// A negative entry fails with that errno negated, 0 times out, and a positive one reports the
// first descriptor readable. An empty script also times out.
std::deque<int> poll_script;
int scripted_poll(pollfd* fds, nfds_t, int timeout_ms) {
    int outcome = poll_script.empty() ? 0 : poll_script.front();
    if (!poll_script.empty()) poll_script.pop_front();
    if (outcome < 0) {
        errno = -outcome;
        return -1;
    }
    if (outcome == 0) {
        // A real wait, so the deadline is really spent.
        ::usleep(static_cast<useconds_t>(timeout_ms) * 1000);
        return 0;
    }
    fds[0].revents = POLLIN;
    return 1;
}

class SystemCallSeam : public ::testing::Test {
protected:
    void SetUp() override {
        os::system_calls.write = scripted_write;
        os::system_calls.poll = scripted_poll;
        write_script.clear();
        poll_script.clear();
        written.clear();
    }
    void TearDown() override { os::system_calls = os::real_system_calls(); }
};

TEST_F(SystemCallSeam, WriteAllRepeatsInterruptedAndShortWrites) {
    // The 12 bytes go out as 3, 1 and 8; the limit of 100 exceeds what is left.
    write_script = {{EINTR, 0}, {0, 3}, {EINTR, 0}, {0, 1}, {0, 100}};
    ASSERT_TRUE(os::write_all(7, "program text", "temp.txt").ok());
    EXPECT_EQ(written, "program text");
}

TEST_F(SystemCallSeam, WriteAllReportsTheSystemErrorWithItsContext) {
    write_script = {{0, 4}, {EIO, 0}};
    Status status = os::write_all(7, "program text", "temp.txt");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().description(), "temp.txt: Input/output error");
    EXPECT_EQ(os::last_errno(), EIO);
    EXPECT_EQ(written, "prog");
}

TEST_F(SystemCallSeam, WaitKeepsItsDeadlineAcrossSignals) {
    // The interrupted tries return at once, so the time measured is the timeout handed to the last
    // try.
    poll_script = {-EINTR, -EINTR, 0};
    auto start = std::chrono::steady_clock::now();
    Result<bool> ready = os::wait_readable(5, std::chrono::milliseconds(300), "line");
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(ready.ok());
    EXPECT_FALSE(ready.value());
    // The interrupted tries did not restart the full wait, nor cut it short.
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_LT(waited, std::chrono::milliseconds(600));

    poll_script = {-EINTR, 1};
    Result<bool> readable = os::wait_readable(5, std::chrono::milliseconds(300), "line");
    ASSERT_TRUE(readable.ok());
    EXPECT_TRUE(readable.value());

    poll_script = {-ENOMEM};
    Result<bool> failed = os::wait_readable(5, std::chrono::milliseconds(300), "line");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().description(), "line: Cannot allocate memory");
}

TEST_F(SystemCallSeam, StandardOutputIsWrittenAtEachLineFeed) {
    console::out("partial ");
    EXPECT_EQ(written, "");
    // The line feed sends the held text and also what follows it, so "next" does not stay behind.
    console::out("line\nnext");
    EXPECT_EQ(written, "partial line\nnext");
    written.clear();
    console::err("unbuffered");
    EXPECT_EQ(written, "unbuffered");
}

TEST_F(SystemCallSeam, ClosedStreamIsASinkAndOtherFailuresStop) {
    // EBADF stands for a closed stream: the text is dropped and the process goes on.
    write_script = {{EBADF, 0}};
    console::out("dropped\n");
    EXPECT_EQ(written, "");

    // The statement runs in a child process, so its handler and write function do not reach later
    // tests.
    EXPECT_EXIT(
        {
            console::setup([](console::Stream stream, const Error& error) {
                std::string line = std::string(console::stream_name(stream)) + " | " + error.description() + "\n";
                (void)::write(2, line.data(), line.size());
                // Skips exit handlers and stdio flushing, hence the direct write above.
                std::_Exit(101);
            });
            os::system_calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
                // Only standard output fails; the handler's message must still reach standard
                // error to be matched.
                if (fd == 1) {
                    errno = EPIPE;
                    return -1;
                }
                return ::write(fd, data, size);
            };
            console::out("lost\n");
        },
        ::testing::ExitedWithCode(101), "standard output \\| Broken pipe");
}

}  // namespace
}  // namespace ncbridge
