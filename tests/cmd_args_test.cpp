/*
 * Runs get_args over tables of command lines and compares the resulting record or error with what
 * each row states. One table holds lines that are accepted and lists every field of the record;
 * the other holds lines that are refused and gives the error's kind and exact text. Both go
 * through a helper that puts the program name in front, so a row lists only the words after it. A
 * last test covers arguments that are not valid UTF-8 and shows that parsing stops at the first
 * fault, whichever sort it is.
 */
#include "ncbridge/cmd_args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ncbridge {
namespace {

// The argument list holds bare pointers, so the strings live in a static vector that outlasts the
// call. Each call replaces them, which ends the life of the previous call's strings. The program
// name goes in before any pointer is taken, because inserting moves the strings.
Result<CmdArgs> parse(std::vector<std::string> words) {
    static std::vector<std::string> storage;
    storage = std::move(words);
    storage.insert(storage.begin(), "ncbridge");
    std::vector<const char*> argv;
    for (const auto& w : storage) argv.push_back(w.c_str());
    return get_args(argv);
}

// Each row states the whole record, defaults included, so an option that disturbs an unrelated
// field is noticed.
struct Accepted {
    std::vector<std::string> words;
    bool serial_mode;
    std::string cnc_ip;
    std::string serial_port;
    // Empty means the option was not given, which differs from zero: "-s 0" must give 0, not an
    // empty value.
    std::optional<uint32_t> macro_start;
    std::optional<uint32_t> macro_count;
};

class AcceptedCommandLine : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedCommandLine, GivesTheRecord) {
    const Accepted& c = GetParam();
    Result<CmdArgs> args = parse(c.words);
    // Must end the test on failure, since the lines below read the value of a result that would
    // hold an error.
    ASSERT_TRUE(args.ok()) << args.error().description();
    EXPECT_EQ(args.value().serial_mode, c.serial_mode);
    EXPECT_EQ(args.value().cnc_ip, c.cnc_ip);
    EXPECT_EQ(args.value().serial_port, c.serial_port);
    EXPECT_EQ(args.value().macro_start, c.macro_start);
    EXPECT_EQ(args.value().macro_count, c.macro_count);
}

const std::string port = "/dev/ttyUSB0";
const std::string ip = "127.0.0.1";

// Either -s or -l alone turns serial mode off, with or without --nonserial. A repeated option
// keeps its last value, so "-s 1 -s 4294967295" gives 4294967295, the largest 32-bit number. One
// leading plus sign and leading zeros are allowed.
INSTANTIATE_TEST_SUITE_P(
    Options, AcceptedCommandLine,
    ::testing::Values(
        Accepted{{}, true, ip, port, {}, {}},
        Accepted{{"--nonserial"}, false, ip, port, {}, {}},
        Accepted{{"--nonserial", "--nonserial"}, false, ip, port, {}, {}},
        Accepted{{"-p", "/dev/ttyS1"}, true, ip, "/dev/ttyS1", {}, {}},
        Accepted{{"--cncip", "10.0.0.5"}, true, "10.0.0.5", port, {}, {}},
        Accepted{{"-p", ""}, true, ip, "", {}, {}},
        Accepted{{"--cncip", "a", "--cncip", "b"}, true, "b", port, {}, {}},
        // A value is whatever follows, even an option word.
        Accepted{{"-p", "--cncip"}, true, ip, "--cncip", {}, {}},
        Accepted{{"-s", "0"}, false, ip, port, 0u, {}},
        Accepted{{"-l", "+3"}, false, ip, port, {}, 3u},
        Accepted{{"-s", "100", "-l", "3"}, false, ip, port, 100u, 3u},
        Accepted{{"--nonserial", "-s", "100", "-l", "3"}, false, ip, port, 100u, 3u},
        Accepted{{"-s", "1", "-s", "4294967295"}, false, ip, port, 4294967295u, {}},
        Accepted{{"-l", "007"}, false, ip, port, {}, 7u}));

struct Refused {
    std::vector<std::string> words;
    Error::Kind kind;
    // Compared in full, so the spelling in the table must match the program's text letter for
    // letter.
    std::string description;
};

class RefusedCommandLine : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedCommandLine, GivesTheError) {
    const Refused& c = GetParam();
    Result<CmdArgs> args = parse(c.words);
    ASSERT_FALSE(args.ok());
    EXPECT_EQ(args.error().kind(), c.kind);
    EXPECT_EQ(args.error().description(), c.description);
}

// These three texts belong to number_format errors; faults in the shape of the command line are of
// kind message.
const std::string empty = "cannot parse integer from empty string";
const std::string digit = "invalid digit found in string";
const std::string large = "number too large to fit in target type";
constexpr auto text = Error::Kind::message;
constexpr auto number = Error::Kind::number_format;

INSTANTIATE_TEST_SUITE_P(
    Options, RefusedCommandLine,
    ::testing::Values(
        Refused{{"-p"}, text, "usage: -p <serial port>"},
        Refused{{"--cncip"}, text, "usage: --cncip <CNC IP addrees>"},
        Refused{{"-s"}, text, "usage: -s <start custom macro variable number>"},
        Refused{{"--nonserial", "-l"}, text, "usage: -l <number of custom macro variable>"},
        Refused{{"--cncip=10.0.0.5"}, text, "invalid argument"},
        Refused{{"-S"}, text, "invalid argument"},
        Refused{{"--NONSERIAL"}, text, "invalid argument"},
        Refused{{"-h"}, text, "invalid argument"},
        Refused{{""}, text, "invalid argument"},
        Refused{{"-p", "--cncip", "10.0.0.5"}, text, "invalid argument"},
        Refused{{"-l", ""}, number, empty},
        Refused{{"-l", "-3"}, number, digit},
        Refused{{"-l", "3.0"}, number, digit},
        Refused{{"-l", " 3"}, number, digit},
        Refused{{"-l", "+"}, number, digit},
        Refused{{"-l", "++3"}, number, digit},
        Refused{{"-s", "4294967296"}, number, large},
        Refused{{"-s", "9999999999a"}, number, large},
        Refused{{"-s", "4294967295a"}, number, digit},
        // The first fault ends parsing; later ones are never reached.
        Refused{{"-x", "-l"}, text, "invalid argument"},
        Refused{{"-l", "x", "-p"}, number, digit}));

// The number in the message counts the program name as argument 0, so the value after -p is
// argument 2.
TEST(CommandLineEncoding, FirstArgumentThatIsNotUtf8EndsParsing) {
    Result<CmdArgs> bad_value = parse({"-p", "/dev/tty\xff"});
    ASSERT_FALSE(bad_value.ok());
    EXPECT_EQ(bad_value.error().kind(), Error::Kind::invalid_utf8);
    EXPECT_EQ(bad_value.error().description(), "argument 2 is not valid UTF-8");

    // An option error met first wins; one after the bad argument is never seen.
    Result<CmdArgs> error_first = parse({"-x", "\xc3\x28"});
    ASSERT_FALSE(error_first.ok());
    EXPECT_EQ(error_first.error().description(), "invalid argument");
    // The bytes ed a0 80 encode a surrogate, which UTF-8 forbids although the bit pattern is
    // otherwise well formed.
    Result<CmdArgs> bad_first = parse({"\xed\xa0\x80", "-x"});
    ASSERT_FALSE(bad_first.ok());
    EXPECT_EQ(bad_first.error().kind(), Error::Kind::invalid_utf8);

    // Calls get_args directly because the helper always supplies a valid program name. The bytes
    // c0 af are an overlong form of a slash.
    std::vector<const char*> bad_name{"ncb\xc0\xafridge", "-x"};
    Result<CmdArgs> name = get_args(bad_name);
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error().description(), "argument 0 is not valid UTF-8");

    // Valid sequences of two, three and four bytes must pass.
    EXPECT_TRUE(parse({"--cncip", "r\xc3\xa9seau-\xe2\x82\xac-\xf0\x9f\x94\xa7"}).ok());
}

}  // namespace
}  // namespace ncbridge
