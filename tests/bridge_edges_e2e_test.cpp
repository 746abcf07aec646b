// The bridge at its edges, as a user meets them: a disk that fills up, a
// character damaged on the line, a sender that stalls, a busy controller, an
// archive/ that cannot take a program, a second bridge in the same folder and
// a stop signal that comes with a program. The real program on a
// pseudo-terminal, against the virtual controller.
#include "serial_bridge_fixture.h"
#include "software_uart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <algorithm>
#include <bit>
#include <thread>

namespace ncbridge::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class BridgeEdges : public SerialBridge {
protected:
    std::filesystem::path work() const { return dir_ / "work"; }
    std::string transfers_log() const { return read_file(work() / "transfers.log"); }
    // Records in transfers.log for the program named `label`.
    size_t records_of(const std::string& label) const {
        return count_of(transfers_log(), "\"program\":\"" + label + "\"");
    }
};

// The bridge as the service user runs it: a system user without privileges,
// who owns the working folder and may open the line.
class BridgeAsServiceUser : public BridgeEdges {
protected:
    void SetUp() override {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody to run the bridge as";
        if (::geteuid() != 0) GTEST_SKIP() << "only root can run the bridge as another user";
        user_ = std::pair{nobody->pw_uid, nobody->pw_gid};
        std::filesystem::create_directories(work());
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
            ASSERT_EQ(::chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0) << entry.path();
        }
        ASSERT_EQ(::chown(dir_.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ASSERT_EQ(::chown(pty_.path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
};

// The working directory on a file system of its own, small enough to fill.
class BridgeOnASmallDisk : public BridgeEdges {
protected:
    void SetUp() override {
        std::filesystem::create_directories(work());
        if (::mount("tmpfs", work().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
            GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << std::strerror(errno)
                         << "); a full disk needs one, and root";
        }
        mounted_ = true;
    }

    void TearDown() override {
        stop();
        if (mounted_) {
            EXPECT_EQ(::umount(work().c_str()), 0) << std::strerror(errno);
        }
    }

    // Writes `filler` until the file system has no room left.
    static void fill(const std::filesystem::path& filler) {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string block(64 * 1024, 'x');
        ssize_t written = 0;
        while ((written = ::write(fd, block.data(), block.size())) > 0) {
        }
        const int error = errno;
        ::close(fd);
        ASSERT_EQ(written, -1);
        ASSERT_EQ(error, ENOSPC) << std::strerror(error);
    }

private:
    bool mounted_ = false;
};

TEST_F(BridgeOnASmallDisk, AProgramReceivedWhileTheDiskIsFullIsHeldAndDeliveredOnceThereIsRoomAgain) {
    start_and_wait_until_reading();
    fill(work() / "filler");
    const std::string program = nc_program("O1", 2);
    pty_.send(program);
    ASSERT_TRUE(wait_for(err_, "what is received meanwhile waits behind it\n")) << err_;
    EXPECT_THAT(err_, ContainsRegex("Received program O1 could not be stored in the outbox: [^\n]*No space left on "
                                    "device; it is held in memory and stored again every 2 s, and what is received "
                                    "meanwhile waits behind it\n"));
    // A try to store it again comes and goes meanwhile.
    watch_for(3s);
    EXPECT_THAT(trace(), Not(HasSubstr("cnc_dwnstart4")));
    EXPECT_THAT(files_in("outbox"), IsEmpty());

    std::filesystem::remove(work() / "filler");
    ASSERT_TRUE(wait_for(err_, "The outbox can be written again; 1 program held in memory was stored\n")) << err_;
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_EQ(registrations(), std::vector<std::string>{"O1"});
    EXPECT_EQ(registered("O1"), program);
    EXPECT_EQ(count_of(trace(), "cnc_dwnstart4"), 1u);
    EXPECT_EQ(records_of("O1"), 1u) << transfers_log();
    EXPECT_THAT(transfers_log(), HasSubstr("\"outcome\":\"delivered\""));
    // Each failed try to store it took a number of its own.
    const std::vector<std::string> archived = files_in("archive");
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_THAT(archived.front(), ::testing::EndsWith("-O1.nc"));
    EXPECT_EQ(read_file(work() / "archive" / archived.front()), program);
}

// A '%' that arrives damaged still ends the program it closes; the programs
// after it arrive whole and each on its own.
TEST_F(BridgeEdges, ADamagedClosingPercentRejectsItsProgramAndTheNextTwoArriveWhole) {
    start_and_wait_until_reading(preload_into_ncbridge(LINE_MARKS_SHIM));
    const std::string second = "%\nO2\nM30\n%", third = "%\nO3\nM30\n%";
    // 0x01 '%' reads in the bridge as 0xFF 0x00 '%': a '%' with a parity or
    // framing error.
    pty_.send("%\nO1\nM30\n\x01%" + second + third);
    ASSERT_TRUE(wait_for(out_, downloaded, 2)) << err_;
    EXPECT_THAT(err_, HasSubstr("Rejected program O1: a parity or framing error at line 4, column 1; kept as "
                                "rejected/0000000001-O1.raw\n"));
    EXPECT_EQ(read_file(work() / "rejected" / "0000000001-O1.raw"), std::string("%\nO1\nM30\n\xff\0%", 12))
        << "kept as it came, error mark included";
    EXPECT_EQ(registrations(), (std::vector<std::string>{"O2", "O3"}));
    EXPECT_EQ(registered("O2"), second);
    EXPECT_EQ(registered("O3"), third);
    EXPECT_EQ(count_of(trace(), "cnc_dwnstart4"), 2u);
}

// Noise on a line without parity: the character that came with a framing
// error must not reach the controller as good text (X10.5 as X18.5).
TEST_F(BridgeEdges, AFramingErrorOnALineWithoutParityRejectsItsProgram) {
    start_and_wait_until_reading(
        [] {
            auto environment = preload_into_ncbridge(LINE_MARKS_SHIM);
            environment["NCBRIDGE_LINE_SETTINGS"] = "9600 8N1";
            return environment;
        }());
    const std::string next = "%\nO12\nM30\n%";
    // 0x01 '8': an '8' received with a framing error.
    pty_.send("%\nO11\nG0 X1\x01" "8.5\nM30\n%" + next);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_THAT(err_, HasSubstr("Rejected program O11: a parity or framing error at line 3, column 6; kept as "
                                "rejected/0000000001-O11.raw\n"));
    EXPECT_EQ(registrations(), std::vector<std::string>{"O12"});
    EXPECT_EQ(registered("O12"), next);
}

// Senders set otherwise than the bridge, their bits through the software
// UART at the bridge's settings, handed to the real program as its line
// discipline would: nothing they send is delivered changed, the hint names
// the sender's format, and a sender set alike is delivered.
struct SenderCase {
    const char* bridge;
    serial::LineSettings other;
    std::string hint;
    serial::LineSettings alike;
};

class SenderSettings : public BridgeEdges, public ::testing::WithParamInterface<SenderCase> {};
void PrintTo(const SenderCase& c, std::ostream* out) { *out << c.bridge; }

TEST_P(SenderSettings, ASenderOfAnotherFormatIsNamedAndNothingItSendsIsDeliveredChanged) {
    const SenderCase& c = GetParam();
    start_and_wait_until_reading([&] {
        auto environment = preload_into_ncbridge(LINE_MARKS_SHIM);
        environment["NCBRIDGE_LINE_SETTINGS"] = c.bridge;
        return environment;
    }());
    const serial::LineSettings bridge = serial::parse_line_settings(c.bridge).value();
    auto through_uart = [&](const std::string& text, const serial::LineSettings& sender) {
        Wire wire{sender.baud, {}};
        wire.idle(20);
        wire.send(text, sender);
        return shim_requests(uart_receive(wire, bridge));
    };
    pty_.send(through_uart(nc_program("O31", 3), c.other));
    ASSERT_TRUE(wait_for(err_, "Rejected ")) << err_;
    watch_for(1500ms);
    EXPECT_THAT(err_, HasSubstr(c.hint));
    const std::string program = nc_program("O32", 3);
    pty_.send(through_uart(program, c.alike));
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_EQ(registrations(), std::vector<std::string>{"O32"});
    EXPECT_EQ(registered("O32"), program);
}

INSTANTIATE_TEST_SUITE_P(
    EachParity, SenderSettings,
    ::testing::Values(
        SenderCase{"9600 8N1", {9600, 7, serial::Parity::even, 2},
                   " (the sender seems set to 7 data bits, even parity: set NCBRIDGE_LINE_SETTINGS to \"9600 7E2\", or "
                   "the sender to 9600 8N1)\n",
                   {9600, 8, serial::Parity::none, 2}},
        SenderCase{"4800 7E2", {4800, 8, serial::Parity::none, 1},
                   " (the sender seems set to 8 data bits, no parity: set NCBRIDGE_LINE_SETTINGS to \"4800 8N1\", or "
                   "the sender to 4800 7E2)\n",
                   {4800, 7, serial::Parity::even, 1}}),
    [](const auto& param_info) { return std::string(param_info.param.bridge[0] == '9' ? "Bridge8N1" : "Bridge7E2"); });

// A sender that stops for longer than the bridge waits for a closing '%':
// neither part of the program is delivered, and the next program is.
TEST_F(BridgeEdges, AProgramWhoseSenderStallsPastTenSecondsIsRejectedInBothPartsAndTheNextIsDelivered) {
    start_and_wait_until_reading();
    pty_.send("%\nO7\nG0 X1\n");
    watch_for(11s);
    pty_.send("G1 X2\nM30\n%\n");
    ASSERT_TRUE(wait_for(err_, "Rejected a receipt of 11 bytes: the start of the program was not received; kept as "
                               "rejected/0000000002.raw\n"))
        << err_;
    EXPECT_THAT(err_, HasSubstr("Rejected program O7: no closing % after 10 s of silence; kept as "
                                "rejected/0000000001-O7.raw\n"));
    EXPECT_EQ(read_file(work() / "rejected" / "0000000001-O7.raw"), "%\nO7\nG0 X1\n");
    EXPECT_EQ(read_file(work() / "rejected" / "0000000002.raw"), "G1 X2\nM30\n%");
    EXPECT_THAT(trace(), Not(HasSubstr("cnc_dwnstart4")));

    const std::string next = "%\nO8\nM30\n%";
    pty_.send(next);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_EQ(registrations(), std::vector<std::string>{"O8"});
    EXPECT_EQ(registered("O8"), next);
    EXPECT_EQ(files_in("rejected"), (std::vector<std::string>{"0000000001-O7.raw", "0000000002.raw"}));
}

// A '%' in a comment of a framed program, and after a ';' in one without
// '%', is text: each program is registered whole, nothing of it queued alone.
TEST_F(BridgeEdges, APercentInACommentIsTextOfTheProgramFramedOrNot) {
    start_and_wait_until_reading();
    const std::string framed = "%\nO5005\n(STEPOVER 80%)\nG1 X1\nM30\n%";
    const std::string unframed = "O5006\nG0 X0 ; 50% FEED\nM30\n";
    pty_.send(framed + "\n");
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    pty_.send(unframed);
    ASSERT_TRUE(wait_for(out_, downloaded, 2)) << err_;
    EXPECT_EQ(registrations(), (std::vector<std::string>{"O5005", "O5006"}));
    EXPECT_EQ(registered("O5005"), framed);
    EXPECT_EQ(registered("O5006"), unframed);
    EXPECT_THAT(err_, Not(HasSubstr("Rejected"))) << err_;
    EXPECT_THAT(files_in("rejected"), IsEmpty());
}

// A pause inside M29 right after its "M2" ends nothing: the rigid tapping
// is registered with the rest of the program, in one piece.
TEST_F(BridgeEdges, APauseInsideAnMWordAfterM2KeepsTheProgramWhole) {
    start_and_wait_until_reading();
    pty_.send("O6006\nG0 X0\nM2");
    watch_for(900ms);
    pty_.send("9 S500\nG84 Z-10. R2. F100.\nM30\n");
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    watch_for(1s);
    EXPECT_EQ(registrations(), std::vector<std::string>{"O6006"});
    EXPECT_EQ(registered("O6006"), "O6006\nG0 X0\nM29 S500\nG84 Z-10. R2. F100.\nM30\n");
    EXPECT_THAT(err_, Not(HasSubstr("Rejected"))) << err_;
}

// A controller that declines to begin five times is waited out, however long
// it takes; the program is not judged by it.
TEST_F(BridgeEdges, AProgramABusyControllerDeclinesFiveTimesIsDeliveredOnTheSixthTry) {
    NotifySocket notify(dir_ / "notify");
    start_and_wait_until_reading({{"FOCAS_SIM_RC_DWNSTART4", "5"},
                                  {"FOCAS_SIM_RC_TIMES", "5"},
                                  {"NOTIFY_SOCKET", (dir_ / "notify").string()}});
    const std::string program = nc_program("O1", 2);
    pty_.send(program);
    // Pauses of 1, 2, 4, 8 and 16 s between the tries.
    ASSERT_TRUE(wait_for(out_, downloaded, 1, 120s)) << err_;
    EXPECT_EQ(registered("O1"), program);
    EXPECT_EQ(count_of(trace(), "cnc_dwnstart4"), 6u);
    EXPECT_THAT(files_in("rejected"), IsEmpty());
    // The connection is made anew for each try, so the handle differs.
    EXPECT_EQ(count_of(err_, "CncAdapter::download_file(): cnc_dwnstart4 error. handler="), 5u) << err_;
    for (const char* retry : {"O1: try 1 failed; next try in 1 s (1 program waits)\n",
                              "O1: try 2 failed; next try in 2 s (1 program waits)\n",
                              "O1: try 3 failed; next try in 4 s (1 program waits)\n",
                              "O1: try 4 failed; next try in 8 s (1 program waits)\n",
                              "O1: try 5 failed; next try in 16 s (1 program waits)\n"}) {
        EXPECT_THAT(err_, HasSubstr(std::string(", error=5\n") + retry)) << err_;
    }
    EXPECT_THAT(err_, Not(HasSubstr("try 6")));
    EXPECT_THAT(transfers_log(), HasSubstr("\"outcome\":\"delivered\",\"reason\":null,\"tries\":6,"));
    EXPECT_EQ(records_of("O1"), 1u);
    // The status said why the program waited, and says so no more once it went.
    const auto deadline = Clock::now() + 30s;
    for (notify.drain(); notify.last_status().find("1 delivered") == std::string::npos && Clock::now() < deadline;
         notify.drain()) {
        watch_for(50ms);
    }
    EXPECT_GE(notify.count("delivery waits: the controller declined the download"), 1u);
    EXPECT_THAT(notify.last_status(), HasSubstr("1 delivered"));
    EXPECT_THAT(notify.last_status(), Not(HasSubstr("delivery waits")));
}

// The controller holds the program once cnc_dwnend4 succeeded: whatever
// fails after that, it is never offered again.
TEST_F(BridgeEdges, ADeliveredProgramThatArchiveCannotTakeStaysMarkedAndIsArchivedAtTheNextStart) {
    start_and_wait_until_reading();
    std::filesystem::remove(work() / "archive");
    write_file(work() / "archive", "");
    const std::string program = nc_program("O1", 2);
    pty_.send(program);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    ASSERT_TRUE(wait_for(err_, "The outbox could not be updated: ")) << err_;
    EXPECT_THAT(err_, HasSubstr("Not a directory"));
    // The delivering side tries to finish it every second meanwhile.
    watch_for(3s);
    EXPECT_EQ(count_of(err_, "The outbox could not be updated: "), 1u) << "said once, " << err_;
    EXPECT_EQ(count_of(trace(), "cnc_dwnstart4"), 1u);
    EXPECT_EQ(files_in("outbox"), std::vector<std::string>{"0000000001-O1.nc.delivered"});
    EXPECT_EQ(records_of("O1"), 1u) << transfers_log();
    EXPECT_THAT(transfers_log(), HasSubstr("\"outcome\":\"delivered\",\"reason\":null,\"tries\":1,"));
    stop();

    std::filesystem::remove(work() / "archive");
    std::filesystem::create_directory(work() / "archive");
    out_.clear();
    err_.clear();
    start_and_wait_until_reading();
    EXPECT_EQ(files_in("archive"), std::vector<std::string>{"0000000001-O1.nc"});
    EXPECT_EQ(read_file(work() / "archive" / "0000000001-O1.nc"), program);
    EXPECT_THAT(files_in("outbox"), IsEmpty());
    EXPECT_THAT(err_, Not(HasSubstr("delivered first")));
    EXPECT_EQ(count_of(trace(), "cnc_dwnstart4"), 1u);
    EXPECT_EQ(registrations(), std::vector<std::string>{"O1"});
    EXPECT_EQ(records_of("O1"), 1u) << transfers_log();
}

TEST_F(BridgeEdges, ASecondBridgeInTheSameWorkingDirectoryStopsAtOnceAndTheFirstGoesOn) {
    start_and_wait_until_reading();
    PseudoTerminal other_line;
    RunOptions options;
    options.arguments = {"-p", other_line.path};
    options.environment = virtual_controller(dir_ / "memory2", dir_ / "trace2");
    options.working_directory = work();
    const RunResult second = run_ncbridge(options);
    EXPECT_FALSE(second.timed_out);
    EXPECT_EQ(second.exit_status, 101);
    EXPECT_EQ(second.err, "an operation returned an error: " + std::filesystem::canonical(work()).string() +
                              ": another bridge uses this working directory\n");
    EXPECT_THAT(read_file(dir_ / "trace2"), Not(HasSubstr("cnc_dwnstart4")));

    const std::string program = nc_program("O31", 2);
    pty_.send(program);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_EQ(registered("O31"), program);
    EXPECT_EQ(files_in("archive"), std::vector<std::string>{"0000000001-O31.nc"});
}

// Bytes the line's driver holds when the stop signal comes are still the
// bridge's to take. The bridge is held still while both arrive; once it goes
// on, which of its threads runs first, the one reading the line or the one
// that stops it, is the scheduler's choice (mostly the latter here, so the
// bytes are taken at the stop). Either way the program is kept whole.
TEST_F(BridgeEdges, AProgramInTheDriverWhenTheStopSignalComesIsKeptWholeAndDeliveredAfterTheRestart) {
    start_and_wait_until_reading();
    // Held still, so the program and the signal reach it together.
    ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, WUNTRACED), pid_);
    ASSERT_TRUE(WIFSTOPPED(status));
    const std::string program = nc_program("O5", 2);
    pty_.send(program);
    const auto deadline = Clock::now() + 10s;
    int queued = 0;
    while ((::ioctl(pty_.slave, TIOCINQ, &queued) != 0 || static_cast<size_t>(queued) < program.size()) &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(static_cast<size_t>(queued), program.size()) << "the program did not reach the line's driver";
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    ASSERT_EQ(::kill(pid_, SIGCONT), 0);
    stop();
    EXPECT_THAT(err_, Not(HasSubstr("Rejected"))) << err_;
    EXPECT_THAT(files_in("rejected"), IsEmpty());
    const bool kept = files_in("outbox") == std::vector<std::string>{"0000000001-O5.nc"};
    const bool delivered = registrations() == std::vector<std::string>{"O5"};
    EXPECT_TRUE(kept || delivered) << "neither in outbox/ nor delivered: " << err_;

    out_.clear();
    err_.clear();
    start();
    ASSERT_TRUE(wait_for_trace("registered O5")) << err_;
    EXPECT_EQ(registrations(), std::vector<std::string>{"O5"});
    EXPECT_EQ(registered("O5"), program);
    ASSERT_TRUE(wait_for(err_, no_data)) << err_;
    EXPECT_EQ(files_in("archive"), std::vector<std::string>{"0000000001-O5.nc"});
}

// Files put into outbox/: every program a file holds is sent, in order; a
// file posted again under the same name while the first is being taken is
// a new file, never the old text under its name; and a file still being
// written when the bridge starts is taken whole, once it stops changing.
class DropFolder : public BridgeEdges {
protected:
    std::filesystem::path outbox() const { return work() / "outbox"; }
    // Puts `text` into outbox/ under `name` as a CAM station does: written
    // beside it, then moved in, over what has that name.
    void post(const std::string& name, const std::string& text) const {
        write_file(dir_ / name, text);
        std::filesystem::rename(dir_ / name, outbox() / name);
    }
};

TEST_F(DropFolder, AFileHoldingTwoProgramsSendsBothInOrder) {
    start_and_wait_until_reading();
    const std::string first = nc_program("O201", 2), second = nc_program("O202", 3);
    post("two.nc", first + "\r\n" + second);
    ASSERT_TRUE(wait_for(out_, downloaded, 2)) << err_;
    EXPECT_EQ(registrations(), (std::vector<std::string>{"O201", "O202"}));
    EXPECT_EQ(registered("O201"), first);
    EXPECT_EQ(registered("O202"), second);
    EXPECT_THAT(err_, HasSubstr("Took program O201 from outbox/two.nc, queued as outbox/0000000001-O201.nc\n"
                                "Took program O202 from outbox/two.nc, queued as outbox/0000000002-O202.nc\n"));
}

TEST_F(DropFolder, AFilePostedAgainUnderItsNameWhileTakenIsSentAsItsOwnText) {
    start_and_wait_until_reading();
    // Each round posts a long version, and a newer one under the same name
    // while the long one is likely being taken (reading, checking and
    // storing it takes a while). The newer may replace the older before
    // the bridge takes it, and then only the newer is sent; the newer is
    // never lost, nor the older sent under its name.
    constexpr int rounds = 3;
    std::map<std::string, std::string> sent;
    for (int round = 0; round < rounds; ++round) {
        const std::string older = "O" + std::to_string(300 + 2 * round), newer = "O" + std::to_string(301 + 2 * round);
        sent[older] = nc_program(older, 40000);
        sent[newer] = nc_program(newer, 2);
        post("part.nc", sent[older]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
        post("part.nc", sent[newer]);
        ASSERT_TRUE(wait_for(err_, "Took program " + newer + " from outbox/part.nc")) << err_;
    }
    const size_t taken = count_of(err_, "Took program ");
    ASSERT_TRUE(wait_for(out_, downloaded, taken, 120s)) << err_;
    stop();
    for (int round = 0; round < rounds; ++round) {
        const std::string older = "O" + std::to_string(300 + 2 * round), newer = "O" + std::to_string(301 + 2 * round);
        EXPECT_EQ(registered(newer), sent[newer]) << "the newer version, as it was written";
        if (count_of(err_, "Took program " + older + " ") == 1) {
            EXPECT_EQ(registered(older), sent[older]) << "taken before the newer came";
        } else {
            EXPECT_EQ(registered(older), "") << "replaced before it was taken";
        }
    }
    const std::vector<std::string> order = registrations();
    EXPECT_EQ(order.size(), taken) << err_;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "in the order they were posted";
    EXPECT_THAT(files_in("outbox"), IsEmpty());
    EXPECT_THAT(files_in("rejected"), IsEmpty());
}

TEST_F(DropFolder, AFileStillBeingWrittenAtTheStartIsTakenWhole) {
    std::filesystem::create_directories(outbox());
    const std::string program = nc_program("O401", 60);
    const int fd = ::open((outbox() / "slow.nc").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const size_t pieces = 10, piece = program.size() / pieces;
    ASSERT_EQ(::write(fd, program.data(), piece), static_cast<ssize_t>(piece));
    start();
    // Written on as the bridge starts, with pauses far shorter than the
    // bridge waits for.
    for (size_t at = 1; at < pieces; ++at) {
        std::this_thread::sleep_for(150ms);
        const size_t size = at + 1 == pieces ? program.size() - at * piece : piece;
        ASSERT_EQ(::write(fd, program.data() + at * piece, size), static_cast<ssize_t>(size));
    }
    ASSERT_EQ(::close(fd), 0);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_EQ(registered("O401"), program);
    EXPECT_EQ(count_of(err_, "Took program O401 from outbox/slow.nc"), 1u) << err_;
    EXPECT_THAT(err_, Not(HasSubstr("Rejected"))) << err_;
}

// A writer holds the file open while another process opens and closes it
// (a touch, a second handle of a network share): nothing is taken until the
// writer's own close, and then the whole file.
TEST_F(DropFolder, AFileHeldOpenForWritingIsTakenWholeAtItsWritersClose) {
    start_and_wait_until_reading();
    const std::string first = "%\nO2002\nG0 X0\n", rest = "G1 X1\nM30\n%\n";
    const std::string path = (outbox() / "job.nc").string();
    const int writer = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_EQ(::close(::open(path.c_str(), O_WRONLY | O_CLOEXEC)), 0);
    watch_for(3s);
    EXPECT_THAT(err_, Not(HasSubstr("job.nc"))) << "taken while held for writing";
    ASSERT_EQ(::write(writer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ASSERT_EQ(::close(writer), 0);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_EQ(registered("O2002"), "%\nO2002\nG0 X0\nG1 X1\nM30\n%");
    EXPECT_EQ(count_of(err_, "Took program O2002 from outbox/job.nc"), 1u) << err_;
    EXPECT_THAT(err_, Not(HasSubstr("Rejected"))) << err_;
}

// Exclusive use of a pseudo-terminal outlives the descriptor that claimed
// it: a bridge that did not give it up at its stop would leave the line
// busy for its own next start.
TEST_F(BridgeAsServiceUser, StoppedAndStartedAgainItOpensItsLine) {
    for (const std::string number : {"O11", "O12"}) {
        err_.clear();
        start_and_wait_until_reading();
        const std::string program = nc_program(number, 2);
        pty_.send(program);
        ASSERT_TRUE(wait_for(out_, downloaded, number == "O11" ? 1 : 2)) << err_;
        EXPECT_EQ(registered(number), program);
        stop();
        EXPECT_THAT(err_, Not(HasSubstr("Failed to open port"))) << err_;
    }
}

// Each character with its even parity bit as the eighth, as a sender of
// 7 data bits with even parity puts it on a UART of 8 data bits.
std::string with_even_parity(const std::string& text) {
    std::string sent;
    for (const char c : text) {
        const auto seven = static_cast<unsigned char>(c & 0x7f);
        sent += static_cast<char>(std::popcount(static_cast<unsigned>(seven)) % 2 == 1 ? seven | 0x80 : seven);
    }
    return sent;
}

TEST_F(BridgeEdges, WithTheBridgeCheckingParityAProgramArrivesWithoutItsParityBitsAndAWrongOneIsKeptBack) {
    start_and_wait_until_reading({{"NCBRIDGE_PARITY_CHECK", "bridge"}});
    const std::string good = "%\nO21\nG0 X12.5\nM30\n%", damaged = "%\nO22\nG0 X12.5\nM30\n%";
    std::string sent = with_even_parity(damaged);
    sent[damaged.find('X') + 1] ^= '\x80';  // noise flips the parity bit of the '1'
    pty_.send(with_even_parity(good) + sent + with_even_parity("%\nO23\nM30\n%"));
    ASSERT_TRUE(wait_for(out_, downloaded, 2)) << err_;
    EXPECT_EQ(registrations(), (std::vector<std::string>{"O21", "O23"}));
    EXPECT_EQ(registered("O21"), good);
    EXPECT_THAT(err_, HasSubstr("Rejected program O22: a parity or framing error at line 3, column 5; kept as "
                                "rejected/0000000002-O22.raw\n"));
    EXPECT_EQ(read_file(work() / "rejected" / "0000000002-O22.raw"), std::string("%\nO22\nG0 X\xff\0" "12.5\nM30\n%", 22));
}

// Whoever may write to outbox/ must not be able to have the bridge send a
// file only the service user can read: a link under a queued program's name
// at a start is never followed, and stays where it is, with one line.
TEST_F(DropFolder, ALinkUnderAQueuedNameAtAStartIsNeitherFollowedNorMoved) {
    std::filesystem::create_directories(outbox());
    const std::filesystem::path secret = dir_ / "secret.nc";
    write_file(secret, nc_program("O7007", 2));
    std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::filesystem::path link = outbox() / "0000000050-O7007.nc";
    std::filesystem::create_symlink(secret, link);
    start_and_wait_until_reading();
    watch_for(2s);
    EXPECT_EQ(count_of(err_, "0000000050-O7007.nc"), 1u) << err_;
    EXPECT_EQ(count_of(err_, "symbolic link"), 1u) << err_;
    EXPECT_EQ(count_of(trace(), "cnc_dwnstart4"), 0u) << trace();
    EXPECT_TRUE(registrations().empty());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_THAT(files_in("archive"), IsEmpty());
    EXPECT_THAT(files_in("rejected"), IsEmpty());
    EXPECT_EQ(count_of(transfers_log(), "O7007"), 0u) << transfers_log();
}

}  // namespace
}  // namespace ncbridge::testing
