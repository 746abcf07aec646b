// One pseudo-terminal pair standing in for a serial line: the program under
// test opens the slave by its path, the test is the device at the other end.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace ncbridge::testing {

struct PseudoTerminal {
    int master = -1;
    int slave = -1;
    std::string path;
    PseudoTerminal() {
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty failed";
        path = name;
    }
    ~PseudoTerminal() {
        hang_up();
        if (slave >= 0) ::close(slave);
    }
    void send(const std::string& bytes) const {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // As a slow sender does: pieces with pauses shorter than the bridge's
    // read wait between them.
    void send_paced(const std::string& bytes, size_t piece, std::chrono::milliseconds gap) const {
        for (size_t at = 0; at < bytes.size(); at += piece) {
            if (at > 0) std::this_thread::sleep_for(gap);
            send(bytes.substr(at, piece));
        }
    }
    // Whether anything came back on the line within `wait`.
    bool line_silent(std::chrono::milliseconds wait) const {
        pollfd request{master, POLLIN, 0};
        return ::poll(&request, 1, static_cast<int>(wait.count())) == 0;
    }
    void hang_up() {
        if (master >= 0) ::close(master);
        master = -1;
    }
};

}  // namespace ncbridge::testing
