// The default mode as a user runs it: the built program on one end of a
// pseudo-terminal, the test sending on the other end, the virtual controller
// registering what arrives.
#include "e2e_support.h"
#include "pseudo_terminal.h"
#include "serial_bridge_fixture.h"
#include "base/sha256.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace ncbridge::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The same without the framing: it ends when the line goes quiet.
std::string unframed_program(const std::string& number) { return number + "\nG00 X0 Y0\nG01 X10 F200\nM30\n"; }

// CPU time (user and system) a process has used so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
    // The process must still exist. With an empty text rfind finds nothing, npos + 2 wraps round
    // to 1, and substr throws instead of returning a time.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field of this /proc file is the program's name in parentheses, and it may itself
    // hold spaces or a closing parenthesis. Cutting after the last ')' and the blank behind it
    // makes the first field read the third one, whatever the name is.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    // Counting starts at 3 so that i is the field number used in the proc manual: 14 is user time
    // and 15 system time, both in clock ticks.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stoll(field);
    }
    // Multiplying before dividing keeps the fraction of a second in integer arithmetic. At 100
    // ticks a second, 25 ticks become 25000 / 100 = 250 ms, while 25 / 100 would already be 0.
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST_F(SerialBridge, IdleLineSaysFoundNoDataTwiceASecondAndNothingElse) {
    start_and_wait_until_reading();
    // Notices printed while the fixture waited for the bridge to start reading are counted first
    // and subtracted, so that only those of the next three seconds are judged.
    const size_t before = count_of(err_, no_data);
    watch_for(3s);
    const size_t lines = count_of(err_, no_data) - before;
    // Two notices a second for 3 s make 6. The range from 4 to 7 leaves room for a loaded machine
    // and for a notice that falls on the edge of the window.
    EXPECT_GE(lines, 4u);
    EXPECT_LE(lines, 7u);
    stop();
    EXPECT_EQ(out_, started);
    // If the whole error output is as long as its notices put together, nothing else was printed
    // between them. The same check ends the next test.
    EXPECT_EQ(err_.size(), count_of(err_, no_data) * no_data.size()) << err_;
    EXPECT_THAT(trace(), Not(HasSubstr("cnc_dwnstart4")));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "temp.txt"));
}

TEST_F(SerialBridge, ProgramInSlowPiecesArrivesWholeAndFramedProgramsInOneWriteArriveApart) {
    start_and_wait_until_reading();
    const std::string first = nc_program("O1234", 60);
    // The length matters for the pacing below: more than 1000 bytes in pieces of 64 are over 15
    // pieces, so the text is spread over well over a second and has to be put together from many
    // reads.
    ASSERT_GT(first.size(), 1000u);
    pty_.send_paced(first + "\r\n", 64, 120ms);
    ASSERT_TRUE(wait_for(out_, downloaded)) << out_ << err_;
    // The line end sent after the program is not expected here: the registered text and temp.txt
    // both stop where the program itself stops.
    EXPECT_EQ(registered("O1234"), first);
    EXPECT_EQ(temp_txt(), first);

    const std::string second = nc_program("O5678", 3), third = nc_program("O9", 1);
    // Both programs leave in a single write with no silence between them, so their framing is what
    // has to separate them.
    pty_.send(second + "\r\n" + third + "\r\n");
    // The count covers everything gathered in out_ since the start. The first program already gave
    // one message, so 3 means that both new ones are through.
    ASSERT_TRUE(wait_for(out_, downloaded, 3)) << out_ << err_;
    EXPECT_EQ(registered("O5678"), second);
    EXPECT_EQ(registered("O9"), third);
    EXPECT_EQ(registrations(), (std::vector<std::string>{"O1234", "O5678", "O9"}));
    EXPECT_TRUE(pty_.line_silent(100ms)) << "nothing is sent back on the line";
    stop();

    const std::string left_size = "CncAdapter::download_file(): cnc_download4 ...... left size = ";
    EXPECT_THAT(out_, HasSubstr("CncAdapter::download_file(): cnc_dwnstart4 ......  success\n" + left_size +
                                std::to_string(first.size()) + "\n"));
    // One start call for each of the three programs shows that none was delivered in parts and
    // none was tried twice.
    EXPECT_EQ(count_of(trace(), "cnc_dwnstart4"), 3u);
    EXPECT_EQ(err_.size(), count_of(err_, no_data) * no_data.size()) << err_;
    EXPECT_EQ(files_in("archive").size(), 3u);
    EXPECT_TRUE(files_in("outbox").empty());
}

// Unframed programs end with silence, judged by when their bytes arrived:
// a slow controller must neither merge them nor lose one.
TEST_F(SerialBridge, ProgramsAFewTenthsApartToASlowControllerArriveOneByOneInOrder) {
    // The delay makes the controller slower than the sender. A delivery makes at least the calls
    // cnc_dwnstart4, cnc_download4 and cnc_dwnend4; at 300 ms each that is 900 ms, more than the
    // 750 ms between two programs, so later ones arrive while an earlier one is still being
    // delivered.
    start_and_wait_until_reading({{"FOCAS_SIM_DELAY_MS", "300"}});
    const std::vector<std::string> numbers = {"O1001", "O1002", "O1003", "O1004", "O1005"};
    for (const std::string& number : numbers) {
        pty_.send(unframed_program(number));
        std::this_thread::sleep_for(750ms);
    }
    // The timeout is longer than the fixture's default because the programs queue up behind the
    // slow calls and are delivered one after another.
    ASSERT_TRUE(wait_for(out_, downloaded, numbers.size(), 90s)) << out_ << err_;
    EXPECT_EQ(registrations(), numbers);
    for (const std::string& number : numbers) EXPECT_EQ(registered(number), unframed_program(number));
    // The registered texts alone would not show a program that was sent to the controller twice.
    // The number of start calls does.
    EXPECT_EQ(count_of(trace(), "cnc_dwnstart4"), numbers.size());
}

TEST_F(SerialBridge, RefusedAndDamagedProgramsAreKeptApartAndTheBridgeGoesOn) {
    start_and_wait_until_reading();
    const std::string program = nc_program("O1", 2);
    pty_.send(program);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;

    pty_.send("%\nO3\n(\xc3\x28)\n%");
    ASSERT_TRUE(wait_for(err_, "Rejected program O3: not valid UTF-8 at line 3, column 2; kept as "
                               "rejected/0000000002-O3.raw\n"))
        << err_;
    // The controller already holds this O1 from the first send. The text itself is sound, so it is
    // the controller that refuses it, at the closing cnc_dwnend4 call.
    pty_.send(program);
    ASSERT_TRUE(wait_for(err_, "CncAdapter::download_file(): cnc_dwnend4 error.The same NC program has already been "
                               "registered!\n"))
        << err_;

    const std::string next = nc_program("O2", 2);
    pty_.send(next);
    // The second download message is that of O2, since O1 gave the first. Neither refused program
    // adds one.
    ASSERT_TRUE(wait_for(out_, downloaded, 2)) << err_;
    EXPECT_EQ(registered("O2"), next);
    // The text that was not UTF-8 never reached the controller; the
    // duplicate was tried once.
    EXPECT_EQ(count_of(trace(), "cnc_dwnstart4"), 3u);
    // The two endings tell the cases apart: what was rejected on receipt is kept as .raw, and what
    // the controller refused is kept as the .nc file that had been queued. The numbers run on
    // across good and bad programs, so O1 has 1, O3 has 2 and the repeated O1 has 3.
    EXPECT_EQ(files_in("rejected"), (std::vector<std::string>{"0000000002-O3.raw", "0000000003-O1.nc"}));
    EXPECT_EQ(read_file(dir_ / "work" / "rejected" / "0000000003-O1.nc"), program);
}

TEST_F(SerialBridge, TempTxtThatCannotBeWrittenIsReportedAndTheProgramStillDelivered) {
    start_and_wait_until_reading();
    // A directory of that name makes the write fail for root as well, which taking away write
    // permission would not do.
    std::filesystem::create_directory(dir_ / "work" / "temp.txt");
    const std::string program = nc_program("O7", 2);
    pty_.send(program);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_THAT(err_, HasSubstr("Received program O7 is in the outbox, but temp.txt could not be written: temp.txt: "
                                "Is a directory\n"));
    EXPECT_EQ(registered("O7"), program);
}

TEST_F(SerialBridge, HangUpInsideAProgramRejectsItAndTheLostLineNeitherSpinsNorChatters) {
    start_and_wait_until_reading();
    // The text opens with % and never closes it, so the program is still incomplete when the line
    // goes away.
    const std::string cut = "%\nO4321\nG00 X0 Y0\nG01 X10 F200\n";
    pty_.send(cut);
    // This pause gives the bridge time to read the bytes before the hang-up. The test is about a
    // program that was partly received, and the kept file is compared with the whole of the text
    // sent.
    watch_for(1s);
    pty_.hang_up();
    ASSERT_TRUE(wait_for(err_, "; kept as rejected/0000000001-O4321.raw\n")) << err_;
    EXPECT_THAT(err_, HasSubstr("Lost the line " + pty_.path + ": "));
    EXPECT_THAT(err_, HasSubstr("Rejected program O4321: the line was lost before the program was complete"));
    EXPECT_EQ(read_file(dir_ / "work" / "rejected" / "0000000001-O4321.raw"), cut);

    const size_t before = count_of(err_, no_data);
    // The process has to be running at both readings, so the second one comes before stop().
    const auto cpu_before = cpu_time(pid_);
    watch_for(3s);
    EXPECT_EQ(count_of(err_, no_data), before) << "no stream of lines while the line is gone";
    // A loop without a wait would use close to 3 s of CPU time in these 3 s. The limit of 1 s is
    // far from that and still leaves room for a slow machine.
    EXPECT_LT(cpu_time(pid_) - cpu_before, 1s) << "a lost line is not polled in a loop";
    stop();
    EXPECT_EQ(out_, started);
    EXPECT_THAT(trace(), Not(HasSubstr("cnc_dwnstart4")));
}

// An adapter named under /dev/serial/by-id is a link that points at a new
// device after a re-plug.
TEST_F(SerialBridge, LineUnderALinkIsOpenedAgainWhenItComesBack) {
    const std::filesystem::path link = dir_ / "ttyCNC";
    std::filesystem::create_symlink(pty_.path, link);
    // The bridge gets the link and not the device behind it. Its messages must therefore name the
    // link, and opening the path again must lead to whatever the link points at by then.
    start({}, link.string());
    ASSERT_TRUE(wait_for(err_, no_data)) << err_;
    pty_.hang_up();
    ::close(pty_.slave);
    // The descriptor has just been closed and the next open may be given the same number. Clearing
    // it here keeps pty_ from referring to a descriptor that belongs to the new terminal.
    pty_.slave = -1;
    ASSERT_TRUE(wait_for(err_, "Lost the line " + link.string())) << err_;

    PseudoTerminal replugged;
    std::filesystem::create_symlink(replugged.path, dir_ / "ttyCNC.new");
    // A symbolic link cannot be created over an existing name. Renaming a second link onto the
    // first replaces it in one step, so the path leads somewhere at each moment and the bridge
    // cannot meet a missing file in between.
    std::filesystem::rename(dir_ / "ttyCNC.new", link);
    ASSERT_TRUE(wait_for(err_, "The line " + link.string() + " is open again\n")) << err_;
    const std::string program = nc_program("O55", 2);
    replugged.send(program);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_EQ(registered("O55"), program);
}

TEST_F(SerialBridge, ControllerAwayAtStartAndLaterKeepsProgramsAndDeliversThemInOrder) {
    const std::filesystem::path away = dir_ / "controller-off";
    // The file works as a switch for the virtual controller: it is unreachable while the file is
    // there and comes back when the test removes it, with no restart of the bridge.
    write_file(away, "");
    start({{"FOCAS_SIM_OFFLINE", away.string()}});
    ASSERT_TRUE(wait_for(err_, "CNC connect ...... Fail. ip=127.0.0.1, port=8193, handle=0 (the controller cannot be "
                               "reached; programs received are kept in outbox/ until it can)\n"))
        << err_;
    ASSERT_TRUE(wait_for(err_, no_data)) << err_;
    const std::string first = nc_program("O11", 2), second = nc_program("O12", 2);
    pty_.send(first);
    pty_.send(second);
    // The first failure is the one at the start. Waiting for the third shows that the bridge keeps
    // trying while programs are in the outbox.
    ASSERT_TRUE(wait_for(err_, "CNC connect ...... Fail", 3)) << err_;
    EXPECT_EQ(files_in("outbox"), (std::vector<std::string>{"0000000001-O11.nc", "0000000002-O12.nc"}));
    // The file temp.txt holds the program received last, whether or not it has been delivered, so
    // it shows the second one while both still wait.
    EXPECT_EQ(temp_txt(), second);

    std::filesystem::remove(away);
    // The bridge may be in the middle of a wait between two tries when the controller returns, and
    // those waits grow with each failure, hence the long timeout.
    ASSERT_TRUE(wait_for(out_, downloaded, 2, 90s)) << err_;
    EXPECT_EQ(registrations(), (std::vector<std::string>{"O11", "O12"}));
    EXPECT_EQ(registered("O11"), first);
    EXPECT_TRUE(files_in("outbox").empty());
    // The second program may or may not have been queued when this failure is reported, as the two
    // sends race with the retry. Both wordings are correct.
    EXPECT_THAT(err_, ::testing::ContainsRegex("CNC connect ...... Fail. ip=127.0.0.1, port=8193, handle=0\n"
                                               "(1 program waits|2 programs wait); next try in 1 s\n"));
}

TEST_F(SerialBridge, ProgramInDeliveryWhenThePowerFailsIsDeliveredAfterTheRestart) {
    // The delay is put on cnc_download4 alone. That holds the delivery for 2 s between its start
    // and its end, a window wide enough to kill the process inside it.
    start_and_wait_until_reading({{"FOCAS_SIM_DELAY_MS", "2000"}, {"FOCAS_SIM_DELAY_ONLY", "download4"}});
    const std::string program = nc_program("O77", 2);
    pty_.send(program);
    ASSERT_TRUE(wait_for_trace("cnc_download4")) << err_;
    kill_hard();
    // The kill came before the closing call, so the controller has registered nothing and the
    // program exists in the outbox alone. Its file must stay there until the delivery has
    // succeeded.
    EXPECT_THAT(registrations(), ::testing::IsEmpty());
    EXPECT_EQ(files_in("outbox"), std::vector<std::string>{"0000000001-O77.nc"});

    // The fixture goes on collecting into the same strings. Emptying them makes the waits and
    // checks below speak of the second run alone.
    out_.clear();
    err_.clear();
    start();
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_THAT(err_, HasSubstr("1 program(s) left in outbox/ by an earlier run are delivered first\n"));
    EXPECT_EQ(registered("O77"), program);
    // The archived file still has number 1: the restart takes up the queued file and does not
    // receive the program anew.
    EXPECT_EQ(files_in("archive"), std::vector<std::string>{"0000000001-O77.nc"});
}

// The controller takes the text and fails the download each time, and
// answers when asked again: the program is judged, and rejected.
TEST_F(SerialBridge, AProgramRefusedFiveTimesIsRejectedSoTheNextCanGo) {
    start_and_wait_until_reading({{"FOCAS_SIM_RC_DOWNLOAD4", "5"}});
    pty_.send(nc_program("O21", 1));
    const std::string error = "CncAdapter::download_file(): cnc_download4 error. err_no=0, err_dtno=0\n";
    // The waits between the five tries add up to 1 + 2 + 4 + 8 = 15 s before any time for the
    // calls themselves, so this needs a long timeout.
    ASSERT_TRUE(wait_for(err_, error + "O21 refused 5 times in a row; kept as rejected/0000000001-O21.nc\n", 1, 90s))
        << err_;
    for (const char* retry : {"O21: try 1 failed; next try in 1 s (1 program waits)\n",
                              "O21: try 2 failed; next try in 2 s (1 program waits)\n",
                              "O21: try 3 failed; next try in 4 s (1 program waits)\n",
                              "O21: try 4 failed; next try in 8 s (1 program waits)\n"}) {
        EXPECT_THAT(err_, HasSubstr(error + retry));
    }
    EXPECT_EQ(files_in("rejected"), std::vector<std::string>{"0000000001-O21.nc"});
    // Each failed try is followed by a new connection, the fifth one too: 1 at the start and 5
    // afterwards make 6.
    EXPECT_EQ(count_of(trace(), "cnc_allclibhndl3"), 6u) << "the first connection and one after each failure";
}

TEST_F(SerialBridge, DeviceThatDoesNotExistIsAFatalStopAfterTheControllerConnection) {
    RunOptions options;
    options.arguments = {"-p", (dir_ / "ttyUSB9").string()};
    options.environment = virtual_controller(dir_ / "memory", dir_ / "trace");
    options.working_directory = dir_.path();
    // This runs the program to its end and collects its status and output. The start helpers of
    // the fixture are for a bridge that keeps running, which is not expected here.
    RunResult r = run_ncbridge(options);
    EXPECT_EQ(r.exit_status, 101);
    // The start message is there although the port cannot be opened, which fixes the order: the
    // controller is connected first, then the line is opened.
    EXPECT_EQ(r.out, started);
    EXPECT_EQ(r.err, "Failed to open port " + (dir_ / "ttyUSB9").string() + ": No such file or directory\n");
    EXPECT_THAT(trace(), HasSubstr("cnc_allclibhndl3 address=127.0.0.1 port=8193 timeout=3\n"));
}

TEST_F(SerialBridge, AProgramWithUtf8ArrivesByteForByteOnALineSetTo9600Baud8N1) {
    start_and_wait_until_reading({{"NCBRIDGE_LINE_SETTINGS", "9600 8N1"}});
    termios line{};
    // Terminal settings belong to the device and not to a descriptor, so the test's own end of the
    // terminal shows what the bridge has set.
    ASSERT_EQ(::tcgetattr(pty_.slave, &line), 0);
    EXPECT_EQ(::cfgetispeed(&line), static_cast<speed_t>(B9600));
    EXPECT_EQ(line.c_cflag & CSTOPB, 0u) << "1 stop bit";
    EXPECT_EQ(line.c_iflag & (INPCK | PARMRK), static_cast<tcflag_t>(INPCK | PARMRK))
        << "input checked without parity too: framing errors and breaks are marked";
    EXPECT_EQ(line.c_iflag & (IGNPAR | ISTRIP | IGNBRK | BRKINT), 0u) << "nothing damaged is dropped or hidden";

    // The literal is split after \x98 because a hex escape takes in every hex digit that follows
    // it, and the "12" would become part of the byte. The two bytes 0xC3 0x98 form one valid UTF-8
    // character.
    const std::string program = "%\nO0012 (\xc3\x98" "12 BOHRUNG)\nG81 G99 X20. Y20. Z-12. R2. F120.\nM30\n%";
    pty_.send(program);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_EQ(registered("O0012"), program);
}

TEST_F(SerialBridge, AnUnusableLineSettingIsAFatalStopBeforeTheControllerLibraryIsCalled) {
    // Each value breaks one part of the setting: the frame is missing, 9 data bits, an unknown
    // parity letter, a baud rate that is no number, a baud rate of 0, and 3 stop bits.
    for (const std::string value : {"9600", "9600 9N1", "9600 8X1", "fast 8N1", "0 8N1", "9600 8N3"}) {
        RunOptions options;
        options.arguments = {"-p", pty_.path};
        options.environment = virtual_controller(dir_ / "memory", dir_ / "trace");
        options.environment["NCBRIDGE_LINE_SETTINGS"] = value;
        options.working_directory = dir_.path();
        RunResult r = run_ncbridge(options);
        EXPECT_EQ(r.exit_status, 101) << value;
        // Not even the start message may appear, because the setting is checked before the
        // controller is connected.
        EXPECT_EQ(r.out, "") << value;
        EXPECT_EQ(r.err, "NCBRIDGE_LINE_SETTINGS \"" + value +
                             "\" is not a line setting: write BAUD DATABITS PARITY STOPBITS, such as 9600 8N1 (baud a "
                             "whole number from 1 to 4294967295, data bits 7 or 8, parity N, E or O, stop bits 1 or 2)\n");
        // The trace has the same place for all the values, so a library call made for one of them
        // would also show up in the later rounds.
        EXPECT_EQ(trace(), "") << "the controller library was called for " << value;
    }
}

TEST_F(SerialBridge, AnUnusableSilenceIsAFatalStopBeforeTheControllerLibraryIsCalled) {
    const std::string end_accepted = " is not a silence: write a whole number of milliseconds from 100 to 60000\n";
    const std::string incomplete_accepted = " is not a silence: write a whole number of seconds from 1 to 3600\n";
    // One run of the program: the environment variables to set and the exact error output they
    // must lead to.
    struct Case {
        std::map<std::string, std::string> settings;
        std::string said;
    };
    // The first four are wrong by themselves: 50 is below 100, words are no number, 0 is below 1,
    // and "1h" has a letter behind the digit. In the last one both values are in range but clash:
    // an end silence of 3000 ms is longer than 2 s, so the message raises the lower limit from 1
    // to 3 seconds.
    const Case cases[] = {
        {{{"NCBRIDGE_END_SILENCE_MS", "50"}}, "NCBRIDGE_END_SILENCE_MS \"50\"" + end_accepted},
        {{{"NCBRIDGE_END_SILENCE_MS", "half a second"}}, "NCBRIDGE_END_SILENCE_MS \"half a second\"" + end_accepted},
        {{{"NCBRIDGE_INCOMPLETE_SILENCE_S", "0"}}, "NCBRIDGE_INCOMPLETE_SILENCE_S \"0\"" + incomplete_accepted},
        {{{"NCBRIDGE_INCOMPLETE_SILENCE_S", "1h"}}, "NCBRIDGE_INCOMPLETE_SILENCE_S \"1h\"" + incomplete_accepted},
        {{{"NCBRIDGE_END_SILENCE_MS", "3000"}, {"NCBRIDGE_INCOMPLETE_SILENCE_S", "2"}},
         "NCBRIDGE_INCOMPLETE_SILENCE_S \"2\" is shorter than NCBRIDGE_END_SILENCE_MS (3000 ms): write a whole number "
         "of seconds from 3 to 3600\n"},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.arguments = {"-p", pty_.path};
        options.environment = virtual_controller(dir_ / "memory", dir_ / "trace");
        for (const auto& [name, value] : c.settings) options.environment[name] = value;
        options.working_directory = dir_.path();
        RunResult r = run_ncbridge(options);
        EXPECT_EQ(r.exit_status, 101) << c.said;
        EXPECT_EQ(r.out, "") << c.said;
        EXPECT_EQ(r.err, c.said);
        EXPECT_EQ(trace(), "") << "the controller library was called for " << c.said;
    }
}

// A sender that pauses inside a program: an unframed program is whole only
// at its end, M30 here, however long the pause, within the incomplete
// silence. With the end silence set longer than the pause, the pause is
// part of the program anyway.
const std::string paused_program_head = "O2001\nG00 X0 Y0\n";
// The end of the program, M30, is in this part alone, so the head can never pass for a whole
// program.
const std::string paused_program_tail = "G01 X10 F200\nM30\n";

TEST_F(SerialBridge, AnUnframedProgramWithAPauseArrivesWholeWhenTheEndSilenceIsLonger) {
    start_and_wait_until_reading({{"NCBRIDGE_END_SILENCE_MS", "3000"}});
    // What comes within the end silence of the line being opened may be the
    // rest of a program sent before: the program is sent after it.
    watch_for(4500ms);
    pty_.send(paused_program_head);
    // The pause is half of the 3000 ms set above, so the line does not count as silent when the
    // tail arrives.
    std::this_thread::sleep_for(1500ms);
    pty_.send(paused_program_tail);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_EQ(registered("O2001"), paused_program_head + paused_program_tail);
    EXPECT_EQ(temp_txt(), paused_program_head + paused_program_tail);
    // A single archived file shows that the pause did not cut the text into two programs.
    EXPECT_EQ(files_in("archive").size(), 1u);
}

TEST_F(SerialBridge, AnUnframedProgramWithAPauseArrivesWholeAtTheDefaultEndSilence) {
    start_and_wait_until_reading();
    const std::string head = "O7001\nG00 X0 Y0\nG01 X10 F200\n", tail = "G01 Y10\nG00 Z50\nM30\n";
    pty_.send(head);
    std::this_thread::sleep_for(1200ms);
    pty_.send(tail);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_EQ(registered("O7001"), head + tail);
    EXPECT_EQ(temp_txt(), head + tail);
    EXPECT_EQ(files_in("archive").size(), 1u);
    EXPECT_TRUE(files_in("rejected").empty());
}

TEST_F(SerialBridge, AnUnframedTextWithoutAnEndIsKeptAsIncompleteAndNeverDelivered) {
    // One second is the shortest value the setting accepts. It keeps the test brief, as the text
    // is given up once this silence has passed.
    start_and_wait_until_reading({{"NCBRIDGE_INCOMPLETE_SILENCE_S", "1"}});
    const std::string text = "O7002\nG00 X0 Y0\nG01 X10 F200\n";
    pty_.send(text);
    ASSERT_TRUE(wait_for(err_, "Rejected program O7002: no end of program (M02, M30, M99) and no closing %; kept as "
                               "rejected/0000000001-O7002.raw\n"))
        << err_;
    EXPECT_EQ(read_file(dir_ / "work" / "rejected" / "0000000001-O7002.raw"), text);
    EXPECT_THAT(trace(), Not(HasSubstr("cnc_dwnstart4")));
    EXPECT_TRUE(files_in("archive").empty());
}

// With 8 data bits a sender can send 0xFF, which the line passes on doubled;
// the receipt keeps it once, as sent.
TEST_F(SerialBridge, ATextWithA0xFFIsRejectedAsNotUtf8AndKeptAsSent) {
    start_and_wait_until_reading({{"NCBRIDGE_LINE_SETTINGS", "9600 8N1"}});
    // The literal is split after \xff because B is a hex digit and would be taken into the escape.
    // The second \xff is followed by a parenthesis and needs no split. The first bad byte comes
    // after "(A", hence column 3.
    const std::string text = "%\nO0013\n(A\xff" "B\xff)\nM30\n%";
    pty_.send(text);
    ASSERT_TRUE(wait_for(err_, "Rejected program O0013: not valid UTF-8 at line 3, column 3; kept as "
                               "rejected/0000000001-O0013.raw\n"))
        << err_;
    // Comparing with the text as sent shows that the doubling on the line was undone before the
    // file was written.
    EXPECT_EQ(read_file(dir_ / "work" / "rejected" / "0000000001-O0013.raw"), text);
    EXPECT_THAT(trace(), Not(HasSubstr("cnc_dwnstart4")));
}

TEST_F(SerialBridge, ALibraryThatCannotStartIsStillAFatalStop) {
    RunOptions options;
    options.arguments = {"-p", pty_.path};
    options.environment = virtual_controller(dir_ / "memory", dir_ / "trace");
    // This makes the library's own start-up fail, which the bridge treats differently from a
    // controller that is away: waiting cannot mend it, so the program ends with status 101 instead
    // of keeping programs for later.
    options.environment["FOCAS_SIM_RC_STARTUPPROCESS"] = "-1";
    options.working_directory = dir_.path();
    RunResult r = run_ncbridge(options);
    EXPECT_EQ(r.exit_status, 101);
    // The message is compared letter by letter, so its odd spelling belongs to the expected
    // output.
    EXPECT_EQ(r.err, "an operation returned an error: \"Statup focas proceess fail!\"\n");
}

TEST_F(SerialBridge, ThreadsTheControllerLibraryStartsNeverTakeTheStopSignals) {
    const std::filesystem::path report = dir_ / "worker-signals";
    // A signal sent to a process may be handled by any thread that does not block it. A thread
    // started inside the library has to leave the stop signals to the bridge's own threads, and
    // the virtual controller's worker writes down what it finds.
    start_and_wait_until_reading({{"FOCAS_SIM_WORKER_REPORT", report.string()}});
    ASSERT_TRUE(std::filesystem::exists(report)) << "the library's worker thread did not start";
    EXPECT_EQ(read_file(report), "SIGTERM SIGINT SIGHUP\n") << "a stop signal could end the bridge from there";
}

TEST_F(SerialBridge, ASecondBridgeOnALineInUseStopsAtOnceAlsoAsRoot) {
    start_and_wait_until_reading();
    RunOptions options;
    options.arguments = {"-p", pty_.path};
    // The second bridge gets its own controller memory, trace and working directory, so the line
    // is the one thing it shares with the first.
    options.environment = virtual_controller(dir_ / "memory2", dir_ / "trace2");
    std::filesystem::create_directory(dir_ / "second");
    options.working_directory = dir_ / "second";
    RunResult second = run_ncbridge(options);
    EXPECT_EQ(second.exit_status, 101);
    EXPECT_EQ(second.err,
              "Failed to open port " + pty_.path + ": the line is in use by another process, which holds its lock\n");
    const std::string program = nc_program("O31", 2);
    // Had the second bridge read from the line, bytes of this program could be missing. Its whole
    // arrival shows that the failed start took nothing away.
    pty_.send(program);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_EQ(registered("O31"), program) << "the first bridge still has the whole line";
}

// A program sent again by putting it into outbox/: copied in, moved in, or
// written slowly in pieces, each is taken once it is complete and delivered
// once; what is hidden is left alone, and a link is never followed.
TEST_F(SerialBridge, ProgramsPutIntoTheOutboxFolderAreDeliveredOnceEach) {
    const fs::path outbox = dir_ / "work" / "outbox";
    fs::create_directories(outbox);
    const std::string waiting = nc_program("O100", 2), copied = nc_program("O101", 2), moved = nc_program("O102", 2),
                      slow = nc_program("O103", 40), hidden = nc_program("O104", 2), from_line = nc_program("O105", 2);
    // This file is in the outbox before the bridge starts, so it must be found by looking through
    // the folder and not by noticing a change in it.
    write_file(outbox / "waiting.nc", waiting);
    start_and_wait_until_reading();
    ASSERT_TRUE(wait_for(err_, "Took program O100 from outbox/waiting.nc, queued as outbox/0000000001-O100.nc\n"))
        << err_;

    write_file(dir_ / "O101.nc", copied);
    // The copy is made by a separate program, which creates the file in the folder and then fills
    // it. The rename further down puts a finished file there in one step, with no write inside the
    // folder.
    ASSERT_EQ(std::system(("/bin/cp " + (dir_ / "O101.nc").string() + " " + (outbox / "copied.nc").string()).c_str()),
              0);
    ASSERT_TRUE(wait_for(err_, "Took program O101 from outbox/copied.nc, queued as outbox/0000000002-O101.nc\n"))
        << err_;
    write_file(dir_ / "moved.nc", moved);
    fs::rename(dir_ / "moved.nc", outbox / "moved.nc");
    ASSERT_TRUE(wait_for(err_, "Took program O102 from outbox/moved.nc, queued as outbox/0000000003-O102.nc\n"))
        << err_;
    write_file(outbox / ".hidden.nc", hidden);

    const int fd = ::open((outbox / "slow.nc").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const size_t half = slow.size() / 2;
    ASSERT_EQ(::write(fd, slow.data(), half), static_cast<ssize_t>(half));
    // The file is half written and still open during this second. Taking it now would queue a cut
    // program, so the bridge has to wait for the rest.
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(::write(fd, slow.data() + half, slow.size() - half), static_cast<ssize_t>(slow.size() - half));
    ASSERT_EQ(::close(fd), 0);
    ASSERT_TRUE(wait_for(err_, "Took program O103 from outbox/slow.nc, queued as outbox/0000000004-O103.nc\n"))
        << err_;

    // The link points at a sound program that has already been delivered, so being a link is the
    // one reason to refuse it.
    fs::create_symlink(dir_ / "O101.nc", outbox / "link.nc");
    ASSERT_TRUE(wait_for(err_, "Refused outbox/link.nc: a symbolic link, not a regular file; it is left where it is\n"))
        << err_;
    const std::string bad = "%\nO106\n(\xc3\x28)\n%";
    write_file(dir_ / "bad.nc", bad);
    fs::copy_file(dir_ / "bad.nc", outbox / "bad.nc");
    ASSERT_TRUE(wait_for(err_, "Rejected program O106 from outbox/bad.nc: not valid UTF-8 at line 3, column 2; kept "
                               "as rejected/0000000005-O106.raw\n"))
        << err_;
    // The rejected O106 has used up number 5, so this program is queued as 6 although it is the
    // fifth to be delivered.
    pty_.send(from_line);

    ASSERT_TRUE(wait_for(out_, downloaded, 5, 90s)) << err_;
    EXPECT_EQ(registrations(), (std::vector<std::string>{"O100", "O101", "O102", "O103", "O105"}));
    EXPECT_EQ(registered("O100"), waiting);
    EXPECT_EQ(registered("O101"), copied);
    EXPECT_EQ(registered("O102"), moved);
    EXPECT_EQ(registered("O103"), slow) << "written in pieces, delivered whole";
    // One more second lets a second delivery of the same file show itself before the start calls
    // are counted.
    watch_for(1s);
    stop();
    EXPECT_EQ(count_of(trace(), "cnc_dwnstart4"), 5u) << "each once";
    EXPECT_EQ(count_of(err_, "Took program O103"), 1u);
    EXPECT_EQ(files_in("outbox"), (std::vector<std::string>{".hidden.nc", "link.nc"}));
    EXPECT_EQ(read_file(outbox / ".hidden.nc"), hidden);
    EXPECT_EQ(read_file(dir_ / "O101.nc"), copied) << "the link's target is untouched";

    const std::string log = read_file(dir_ / "work" / "transfers.log");
    EXPECT_EQ(count_of(log, "\"outcome\":\"delivered\""), 5u) << log;
    // The four folder programs that were delivered have no detail. The rejected O106 also came
    // from the folder, but its entry has a detail and so is not counted here.
    EXPECT_EQ(count_of(log, "\"source\":\"folder\",\"detail\":null}"), 4u) << log;
    EXPECT_THAT(log, HasSubstr("\"program\":\"O105\",\"bytes\":" + std::to_string(from_line.size()) + ","));
    EXPECT_THAT(log, HasSubstr("\"queued_as\":\"outbox/0000000006-O105.nc\",\"source\":\"line\",\"detail\":null}"));
    EXPECT_THAT(log, HasSubstr("\"program\":\"O106\",\"bytes\":" + std::to_string(bad.size()) + ",\"sha256\":\"" +
                               sha256_hex(bad) +
                               "\",\"outcome\":\"rejected\",\"reason\":\"not_utf8\",\"tries\":0,\"kept_as\":\"rejected/"
                               "0000000005-O106.raw\",\"queued_as\":null,\"source\":\"folder\",\"detail\":\"not valid "
                               "UTF-8 at line 3, column 2\"}"));
}

// The metrics file as Prometheus reads it: each series and its value.
std::map<std::string, double> read_metrics(const std::filesystem::path& file) {
    std::map<std::string, double> series;
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The value is split off at the last space, because a label value within the braces may
        // contain spaces itself.
        const size_t space = line.rfind(' ');
        // The key is the series name with its labels exactly as written, so a lookup must spell
        // them in the same order. Text that is not a number makes stod throw and the test fail.
        series[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return series;
}

// A bridge started as a service manager would start it. The socket takes the place of the manager
// and is drained by the test, so a plain watch_for gathers program output but no notifications;
// wait_until does both.
class ServiceBridge : public SerialBridge {
protected:
    // Runs `until` now and then while the program's output is read and the
    // notifications collected, until it holds or `timeout` has passed.
    bool wait_until(const std::function<bool()>& until, std::chrono::milliseconds timeout = 60s) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            notify_.drain();
            // The condition is looked at before the deadline, so it gets one last look after the
            // final wait and is tested at least once even with a timeout of 0.
            if (until()) return true;
            if (Clock::now() >= deadline) return false;
            watch_for(50ms);
        }
    }
    // The metrics folder is named here but not created. A test that needs the metrics file has to
    // make the folder before it starts the bridge. The watchdog time is in microseconds, so
    // 3000000 is 3 s, and an idle notice of 0 turns the notices off.
    std::map<std::string, std::string> service_environment() {
        return {{"NOTIFY_SOCKET", (dir_ / "notify").string()},
                {"WATCHDOG_USEC", "3000000"},
                {"NCBRIDGE_METRICS_FILE", (dir_ / "metrics" / "ncbridge-test.prom").string()},
                {"NCBRIDGE_IDLE_NOTICE", "0"}};
    }
    // The socket is set up together with the fixture, so it is listening before any test starts
    // the bridge. The folder dir_ belongs to the base class and is already there when this is
    // initialised.
    NotifySocket notify_{dir_ / "notify"};
};

TEST_F(ServiceBridge, TellsTheServiceManagerItIsReadyHowItIsAndThatItIsAlive) {
    std::filesystem::create_directory(dir_ / "metrics");
    start(service_environment());
    ASSERT_TRUE(wait_until([&] { return notify_.count("READY=1") == 1; })) << err_;
    // A pseudo-terminal's peer sends characters, not parity bits: the line checks parity.
    EXPECT_EQ(notify_.last_status(), "listening on " + pty_.path +
                                         "; parity checked by the line; controller 127.0.0.1 up; outbox 0; 0 "
                                         "delivered, 0 rejected");

    const std::string program = nc_program("O0101", 2);
    pty_.send(program);
    ASSERT_TRUE(wait_until([&] { return notify_.last_status().find("last O0101 at ") != std::string::npos; })) << err_;
    EXPECT_THAT(notify_.last_status(), ::testing::MatchesRegex("listening on .*; controller 127.0.0.1 up; outbox 0; "
                                                               "last O0101 at [0-9:]+; 1 delivered, 0 rejected"));

    // Pings every half of WATCHDOG_USEC (1.5 s), a wide margin either way.
    const size_t pings_before = notify_.count("WATCHDOG=1");
    watch_for(6s);
    notify_.drain();
    const size_t pings = notify_.count("WATCHDOG=1") - pings_before;
    // At one ping each 1.5 s, 6 s hold 4. The range from 2 to 6 allows for delays.
    EXPECT_GE(pings, 2u);
    EXPECT_LE(pings, 6u);
    EXPECT_EQ(err_, "") << "no idle notices when they are turned off";

    stop();
    notify_.drain();
    EXPECT_EQ(notify_.count("STOPPING=1"), 1u);
    // The last file says stopped, not line lost: the line was closed for the stop.
    std::map<std::string, double> last = read_metrics(dir_ / "metrics" / "ncbridge-test.prom");
    EXPECT_EQ(last["ncbridge_stopped{line=\"" + pty_.path + "\"}"], 1);
    EXPECT_EQ(last["ncbridge_line_up{line=\"" + pty_.path + "\"}"], 1);
}

TEST_F(ServiceBridge, AWatchdogThatStopsWhileADeliveryIsStuckInTheLibrary) {
    auto environment = service_environment();
    // The call has to hang longer than the test looks at it: 2 s and 2.5 s of watching make 4.5 s,
    // so at 6 s the delivery is still stuck when the pings are counted for the last time.
    environment["FOCAS_SIM_DELAY_MS"] = "6000";
    environment["FOCAS_SIM_DELAY_ONLY"] = "dwnstart4";
    start(environment);
    // Two pings before the program is sent prove that they normally come, so their absence later
    // means something.
    ASSERT_TRUE(wait_until([&] { return notify_.count("WATCHDOG=1") >= 2; })) << err_;
    pty_.send(nc_program("O1", 1));
    ASSERT_TRUE(wait_for_trace("cnc_dwnstart4")) << err_;
    watch_for(2s);  // the last heartbeat before the call grows old
    notify_.drain();
    const size_t pings_before = notify_.count("WATCHDOG=1");
    // The window is longer than the 1.5 s between two pings, so at least one would fall into it if
    // the bridge were still sending them.
    watch_for(2500ms);
    notify_.drain();
    EXPECT_EQ(notify_.count("WATCHDOG=1"), pings_before) << "no pings while the delivering side is stuck";
}

TEST_F(ServiceBridge, MetricsAndTheAuditTrailAfterADeliveredAndARejectedProgram) {
    std::filesystem::create_directory(dir_ / "metrics");
    start(service_environment());
    ASSERT_TRUE(wait_until([&] { return notify_.count("READY=1") == 1; })) << err_;
    const std::string program = nc_program("O42", 2);
    pty_.send(program);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    pty_.send(program);  // the controller holds it now: a duplicate
    const std::filesystem::path file = dir_ / "metrics" / "ncbridge-test.prom";
    const std::string line = "line=\"" + pty_.path + "\"";
    ASSERT_TRUE(wait_until([&] {
        // Looking up a series that is not in the map gives 0, so asking before the bridge has
        // written this one simply continues the wait.
        return read_metrics(file)["ncbridge_programs_rejected_total{" + line + ",reason=\"duplicate\"}"] == 1;
    })) << read_file(file);
    // One reading serves all the checks below, so the values belong together and cannot come from
    // two different writes of the file.
    std::map<std::string, double> metrics = read_metrics(file);
    EXPECT_EQ(metrics["ncbridge_programs_received_total{" + line + "}"], 2);
    EXPECT_EQ(metrics["ncbridge_programs_delivered_total{" + line + "}"], 1);
    EXPECT_EQ(metrics["ncbridge_programs_rejected_total{" + line + ",reason=\"damaged\"}"], 0);
    EXPECT_EQ(metrics["ncbridge_outbox_programs{" + line + "}"], 0);
    // Bytes are counted as received, so the refused duplicate counts as well: two sends of the
    // same text.
    EXPECT_EQ(metrics["ncbridge_bytes_received_total{" + line + "}"], 2.0 * static_cast<double>(program.size()));
    EXPECT_EQ(metrics["ncbridge_line_up{" + line + "}"], 1);
    EXPECT_EQ(metrics["ncbridge_stopped{" + line + "}"], 0);
    // The value must be a time of day in seconds since 1970. A counter running from the start of
    // the process or the machine would be far smaller.
    EXPECT_GT(metrics["ncbridge_last_delivery_timestamp_seconds{" + line + "}"], 1.7e9);

    const std::string hash = sha256_hex(program);
    const std::string log = read_file(dir_ / "work" / "transfers.log");
    // The pattern has to match the whole log, so there are exactly these two entries in this
    // order. The line break inside the last detail is written in the log as a backslash and an n,
    // which takes four backslashes here: two for the regular expression, doubled for the C++
    // literal.
    EXPECT_THAT(log, ::testing::MatchesRegex(
                         "\\{\"time\":\"20[0-9-]+T[0-9:]+Z\",\"program\":\"O42\",\"bytes\":" +
                         std::to_string(program.size()) + ",\"sha256\":\"" + hash +
                         "\",\"outcome\":\"delivered\",\"reason\":null,\"tries\":1,\"kept_as\":\"archive/"
                         "0000000001-O42.nc\",\"queued_as\":\"outbox/0000000001-O42.nc\",\"source\":\"line\","
                         "\"detail\":null\\}\n"
                         "\\{\"time\":\"[^\"]+\",\"program\":\"O42\",\"bytes\":[0-9]+,\"sha256\":\"" + hash +
                         "\",\"outcome\":\"rejected\",\"reason\":\"duplicate\",\"tries\":1,\"kept_as\":\"rejected/"
                         "0000000002-O42.nc\",\"queued_as\":\"outbox/0000000002-O42.nc\",\"source\":\"line\","
                         "\"detail\":\"CncAdapter::download_file\\(\\): cnc_dwnend4 error\\. err_no=4, err_dtno=0\\\\n"
                         "CncAdapter::download_file\\(\\): cnc_dwnend4 error\\.The same NC program has already been "
                         "registered!\"\\}\n"));

    // The real exporter serves the file, when it is installed here.
    stop();
    const std::string scrape =
        std::string(NCBRIDGE_SOURCE_DIR) + "/scripts/check-metrics-scrape.sh " + (dir_ / "metrics").string();
    const int status = std::system(scrape.c_str());
    // The value from system() is a wait status and has to be unpacked first. Exit code 77 is how
    // the script says that the exporter is missing, which skips the rest instead of failing it.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "prometheus-node-exporter is not installed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A short watchdog is served as well as a long one: the receiving and
// delivering sides beat often enough for every ping, idle or delivering.
TEST_F(ServiceBridge, AOneSecondWatchdogIsPingedEveryHalfSecond) {
    std::filesystem::create_directory(dir_ / "metrics");
    auto environment = service_environment();
    environment["WATCHDOG_USEC"] = "1000000";
    start(environment);
    ASSERT_TRUE(wait_until([&] { return notify_.count("READY=1") == 1; })) << err_;
    // What came during the start is dropped, so the gaps are measured from `began` onwards.
    notify_.messages.clear();
    const auto began = Clock::now();
    notify_.collect_for(2500ms);
    // Sending in the middle makes the first 2.5 s an idle stretch and the second one a stretch
    // with a delivery in it.
    pty_.send(nc_program("O61", 2));
    notify_.collect_for(2500ms);
    const auto ended = Clock::now();

    // Starting from `began` makes the time before the first ping count as a gap too, just as the
    // check after the loop covers the time behind the last one.
    auto previous = began;
    size_t pings = 0;
    for (const auto& [arrived, message] : notify_.messages) {
        if (message != "WATCHDOG=1") continue;
        ++pings;
        // Pings are due every 500 ms. A gap of up to 750 ms is half an interval late and still
        // well inside the watchdog's 1 s.
        EXPECT_LE(arrived - previous, 750ms) << "a gap before ping " << pings;
        previous = arrived;
    }
    EXPECT_LE(ended - previous, 750ms) << "a gap after the last ping";
    // Ten pings are due in 5 s. Seven allow for late ones, while the gap check above catches a
    // longer pause.
    EXPECT_GE(pings, 7u);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
}

// The output of ncbridge-status over the given folders.
std::string ncbridge_status(const std::vector<std::string>& arguments) {
    // The time zone is set for this command alone, so that the times it prints do not depend on
    // the machine running the test.
    std::string command = "TZ=UTC";
    if (!std::string(NCBRIDGE_STATUS_EMULATOR).empty()) command += " " NCBRIDGE_STATUS_EMULATOR;
    command += " '" NCBRIDGE_STATUS_BINARY "'";
    // Single quotes keep blanks and other special characters from the shell. An argument must not
    // contain a single quote itself, as that would end the quoting.
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    // Error output is joined to the normal output, so a failure of the command appears in the text
    // that the tests compare and print.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string output;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

// ncbridge-status reads what a live bridge writes: a controller away since
// the start, the program that waits for it and since when, and the last
// program once it went through.
TEST_F(ServiceBridge, NcbridgeStatusShowsTheControllerTheWaitingProgramAndTheLastOneDelivered) {
    const std::filesystem::path away = dir_ / "controller-off";
    write_file(away, "");
    std::filesystem::create_directories(dir_ / "metrics");
    // The layout of the packaged service: metrics/ncbridge-INSTANCE.prom
    // and the working directory INSTANCE in the state folder.
    const std::filesystem::path file = dir_ / "metrics" / "ncbridge-work.prom";
    auto environment = service_environment();
    environment["NCBRIDGE_METRICS_FILE"] = file.string();
    environment["FOCAS_SIM_OFFLINE"] = away.string();
    start(environment);
    ASSERT_TRUE(wait_until([&] { return notify_.count("READY=1") == 1; })) << err_;
    // The state folder holds working directories only: every one is a bridge.
    std::filesystem::create_directories(dir_ / "state");
    // The link gives the bridge's working directory a place in the state folder. Its name has to
    // match the instance in ncbridge-work.prom, as that is how log and metrics are known to belong
    // to the same bridge.
    std::filesystem::create_directory_symlink(dir_ / "work", dir_ / "state" / "work");
    const std::vector<std::string> folders = {"--metrics-dir", (dir_ / "metrics").string(), "--state-dir",
                                              (dir_ / "state").string()};
    std::vector<std::string> json = folders;
    json.push_back("--json");

    std::string shown = ncbridge_status(json);
    EXPECT_THAT(shown, HasSubstr("{\"bridge\":\"work\",\"line\":\"" + pty_.path + "\",\"running\":true,")) << shown;
    EXPECT_THAT(shown, ::testing::ContainsRegex("\"controller_up\":false,\"controller_since\":\"20[0-9-]+T[0-9:]+Z\","
                                               "\"waiting\":0,\"oldest_waiting_since\":null,\"last_program\":null"))
        << shown;

    pty_.send(nc_program("O42", 2));
    const std::string line = "{line=\"" + pty_.path + "\"}";
    // The status is asked for only after the metrics file shows the waiting program. Asking right
    // after the send could still find 0.
    ASSERT_TRUE(wait_until([&] { return read_metrics(file)["ncbridge_outbox_programs" + line] == 1; })) << err_;
    shown = ncbridge_status(json);
    EXPECT_THAT(shown, ::testing::ContainsRegex("\"waiting\":1,\"oldest_waiting_since\":\"20[0-9-]+T[0-9:]+Z\"")) << shown;

    std::filesystem::remove(away);
    ASSERT_TRUE(wait_for(out_, downloaded, 1, 90s)) << err_;
    // The delivery is in the metrics once they name the last program; the
    // outbox may be empty a write before that.
    ASSERT_TRUE(wait_until([&] {
        std::map<std::string, double> metrics = read_metrics(file);
        return metrics["ncbridge_outbox_programs" + line] == 0 &&
               metrics["ncbridge_last_program_info{line=\"" + pty_.path + "\",program=\"O42\"}"] == 1;
    })) << err_;
    shown = ncbridge_status(folders);
    EXPECT_THAT(shown, ::testing::ContainsRegex("\nwork +up +up +0 +O42 [0-9:]+ +1\n")) << shown;
    EXPECT_THAT(shown, HasSubstr("1 bridge: none needs attention")) << shown;
    // Without its transfer log, the metrics alone name the last program.
    std::filesystem::create_directories(dir_ / "no-logs" / "work");
    // The state folder given here has an empty working directory named "work", so there is no log
    // to take O42 from.
    shown = ncbridge_status({"--metrics-dir", (dir_ / "metrics").string(), "--state-dir", (dir_ / "no-logs").string(),
                             "--json"});
    EXPECT_THAT(shown, ::testing::ContainsRegex("\"controller_up\":true,\"controller_since\":\"20[0-9-]+T[0-9:]+Z\","
                                               "\"waiting\":0,\"oldest_waiting_since\":null,\"last_program\":\"O42\","))
        << shown;
}

TEST_F(ServiceBridge, AMetricsFileThatCannotBeWrittenAndANotifySocketThatIsNotThereAreSaidOnce) {
    auto environment = service_environment();
    // Nothing listens at this path, and the metrics folder is not created in this test either, so
    // both outputs fail from the start.
    environment["NOTIFY_SOCKET"] = (dir_ / "nobody-listens").string();
    start(environment);
    const std::string program = nc_program("O5", 1);
    ASSERT_TRUE(wait_until([&] { return count_of(err_, "no notifications go to the service manager") == 1; })) << err_;
    pty_.send(program);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    // Two more seconds after the delivery give repeated failures the time to be reported again,
    // which the counts below would show.
    watch_for(2s);
    EXPECT_EQ(count_of(err_, "cannot be written"), 1u) << err_;
    EXPECT_EQ(count_of(err_, "no notifications go to the service manager"), 1u) << err_;
    EXPECT_EQ(registered("O5"), program) << "the bridge goes on";
}

// Opens `path` as an unprivileged user would, in a child process; returns
// the errno of the open (0 when it succeeded), or -1 when privileges could
// not be dropped.
int unprivileged_open_error(const std::string& path) {
    // The user is looked up before the fork because the lookup may allocate memory and take locks.
    // In the child of a program with several threads these could be held by a thread that no
    // longer exists there.
    const passwd* nobody = ::getpwnam("nobody");
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0) {
            // The order matters: groups and group id have to be given up while the process is
            // still root, since after setuid it no longer has the right to change them.
            if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
                ::setuid(nobody->pw_uid) != 0) {
                ::_exit(255);
            }
        }
        // O_NOCTTY keeps the terminal from becoming the child's controlling terminal, and
        // O_NONBLOCK keeps the open from waiting for a carrier. The descriptor needs no close, as
        // the child ends at once.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit status to report and counts as a failed drop of
    // privileges, as does the reserved 255. Other statuses are the errno, such as 16 for EBUSY on
    // Linux.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

TEST_F(SerialBridge, HoldsTheLineForItselfAgainstUnprivilegedProcesses) {
    // With the permissions wide open, a refusal later on cannot come from the file mode and must
    // come from the bridge.
    ASSERT_EQ(::fchmod(pty_.slave, 0666), 0);
    const int before = unprivileged_open_error(pty_.path);
    if (before == -1) GTEST_SKIP() << "cannot drop privileges here";
    ASSERT_EQ(before, 0) << "the line is open to everyone before the bridge starts";
    start_and_wait_until_reading();
    // EBUSY is what open gives for a terminal in exclusive mode. Root is exempt from that mode,
    // which is why the attempt is made from a child without privileges.
    EXPECT_EQ(unprivileged_open_error(pty_.path), EBUSY);
    // The line is still the bridge's: a program goes through as usual.
    const std::string program = nc_program("O9", 2);
    pty_.send(program);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_EQ(registered("O9"), program);
}

}  // namespace
}  // namespace ncbridge::testing
