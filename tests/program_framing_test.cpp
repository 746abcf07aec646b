// Framing over scripted arrivals: which bytes become programs, which
// receipts are rejected and why, and that the way the line cuts the stream
// into reads never changes the outcome.
#include "program_framing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace ncbridge {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Bytes that arrive `at` milliseconds after the start; "" is a wait that
// passes without bytes (the framer is asked to expire at that time).
struct Arrival {
    int at;
    std::string bytes;
};

// A receipt as the tests write it: "+text" complete, "-reason:text" rejected.
std::string summary(const Receipt& receipt) {
    if (receipt.complete) return "+" + receipt.text;
    std::string text = "-" + std::string(reason_code(receipt.reason));
    if (receipt.where) text += "@" + std::to_string(receipt.where->line) + ":" + std::to_string(receipt.where->column);
    return text + ":" + receipt.text;
}

std::vector<std::string> frame(const std::vector<Arrival>& arrivals, size_t limit = max_program_size,
                               const char* cut_off = nullptr) {
    const SteadyTime start{};
    ProgramFramer framer(limit);
    std::vector<std::string> found;
    auto collect = [&](std::vector<Receipt> receipts) {
        for (const Receipt& receipt : receipts) found.push_back(summary(receipt));
    };
    for (const Arrival& arrival : arrivals) {
        const SteadyTime when = start + milliseconds(arrival.at);
        collect(arrival.bytes.empty() ? framer.expire(when) : framer.receive(arrival.bytes, when));
    }
    if (cut_off != nullptr) collect(framer.cut_off(cut_off));
    return found;
}

struct FramingCase {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<std::string> found;
    size_t limit = max_program_size;
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, FindsTheProgramsAndRejectsWhatCannotBeDelivered) {
    EXPECT_EQ(frame(GetParam().arrivals, GetParam().limit), GetParam().found);
}

const std::string nul("\0", 1);
// A parity error on 'X', as the line marks it; a break.
const std::string parity_x("\xff\0X", 3);
const std::string line_break("\xff\0\0", 3);

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        FramingCase{"PercentClosesAtOnceWithoutWaiting", {{0, "%\nO1\nG0\n%"}}, {"+%\nO1\nG0\n%"}},
        FramingCase{"LeaderBeforeTheOpeningPercentIsDropped",
                    {{0, nul + "\r\n \t\x11\x12\x13\x14\x7f%\nO1\n%"}},
                    {"+%\nO1\n%"}},
        FramingCase{"ProgramsBackToBackInOneRead",
                    {{0, "%\nO1\n%\n%\nO2\n%\n\n"}, {600, ""}},
                    {"+%\nO1\n%", "+%\nO2\n%"}},
        FramingCase{"LeaderAndTrailerAloneAreNoProgram", {{0, "\r\n" + nul + nul}, {2000, ""}}, {}},
        FramingCase{"UnframedEndsAfterHalfASecondOfSilence",
                    {{0, "O1\nG0"}, {400, " X1\n"}, {850, ""}, {901, ""}, {1000, "O2\n"}, {1600, ""}},
                    {"+O1\nG0 X1\n", "+O2\n"}},
        FramingCase{"SilenceIsJudgedByArrivalNotByWhenAsked",
                    {{0, "O1\n"}, {700, "O2\n"}, {1300, ""}},
                    {"+O1\n", "+O2\n"}},
        FramingCase{"UnframedKeepsItsLeadingBytesAsSent", {{0, "O1\n%\nM30\n"}, {500, ""}}, {"+O1\n%\nM30\n"}},
        FramingCase{"FramedProgramWaitsTenSecondsOfSilenceThenIsIncomplete",
                    {{0, "%\nO7\n"}, {9000, "G1\n"}, {18999, ""}, {19000, ""}},
                    {"-incomplete:%\nO7\nG1\n"}},
        FramingCase{"ParityErrorRejectsTheWholeProgramAtItsPlace",
                    {{0, "%\nO1\nG0" + parity_x + "1\n%"}, {100, "%\nO2\n%"}},
                    {"-damaged@3:3:%\nO1\nG0" + parity_x + "1\n%", "+%\nO2\n%"}},
        FramingCase{"MarkSplitAcrossReads",
                    {{0, "O1\n\xff"}, {10, std::string("\0", 1)}, {20, "X\n"}, {600, ""}},
                    {"-damaged@2:1:O1\n" + parity_x + "\n"}},
        FramingCase{"BreakOnTheLine", {{0, "O1\n" + line_break}, {600, ""}}, {"-damaged@2:1:O1\n" + line_break}},
        // A damaged first character may have been the opening '%': the
        // receipt runs until the line is quiet and is rejected whole.
        FramingCase{"DamagedFirstCharacter",
                    {{0, "\xff" + nul + "%\nO1\n%\n"}, {600, ""}},
                    {"-damaged@1:1:\xff" + nul + "%\nO1\n%\n"}},
        FramingCase{"EscapedFFIsDataAndNotUtf8", {{0, "O1\n\xff\xff\n"}, {600, ""}}, {"-not_utf8@2:1:O1\n\xff\xff\n"}},
        FramingCase{"NotUtf8", {{0, "%\nO1\n(\xc3\x28)\n%"}}, {"-not_utf8@3:2:%\nO1\n(\xc3\x28)\n%"}},
        FramingCase{"Utf8CommentsAreFine", {{0, "%\nO1\n(Stra\xc3\x9f" "e)\n%"}}, {"+%\nO1\n(Stra\xc3\x9f" "e)\n%"}},
        // The rest of a stream that grew too large is dropped until the line
        // goes quiet; then programs are found again.
        FramingCase{"TooLargeThenQuietThenFine",
                    {{0, "%\nO1\nG0 X1\n"}, {100, "G0 X2\n%\n"}, {700, ""}, {800, "%\nO2\n%"}},
                    {"-too_large:%\nO1\nG0 X1\nG0 X2", "+%\nO2\n%"},
                    16}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FramingCutOff, AProgramInProgressIsIncompleteAndNothingElseIsLost) {
    EXPECT_EQ(frame({{0, "%\nO4321\nG00 X0 Y0\nG01 X10 F200\n"}}, max_program_size, "hung up"),
              std::vector<std::string>{"-incomplete:%\nO4321\nG00 X0 Y0\nG01 X10 F200\n"});
    EXPECT_EQ(frame({{0, "O1\n"}}, max_program_size, "hung up"), std::vector<std::string>{"-incomplete:O1\n"});
    EXPECT_EQ(frame({{0, "%\nO1\n%\r\n"}}, max_program_size, "hung up"), std::vector<std::string>{"+%\nO1\n%"});
}

TEST(FramingOverrun, DamagesTheProgramInProgressOrTheNextOne) {
    ProgramFramer framer;
    const SteadyTime start{};
    (void)framer.receive("%\nO1\n", start);
    framer.overrun();
    std::vector<Receipt> found = framer.receive("G0\n%", start + 10ms);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].reason, RejectReason::damaged);
    EXPECT_EQ(found[0].why, "bytes lost to an overrun of the line's receive buffer");

    framer.overrun();
    found = framer.receive("%\nO2\n%", start + 20ms);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].complete) << "bytes were lost just before it began";
    // Long after, an overrun between programs no longer counts.
    framer.overrun();
    (void)framer.expire(start + 2s);
    found = framer.receive("%\nO3\n%", start + 3s);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].complete);
}

// A stream of framed and unframed programs, marks and leader bytes, with
// silences between some of them; each byte is stamped with its arrival.
struct TimedByte {
    char byte;
    int at;
};

std::vector<TimedByte> random_stream(std::mt19937& random) {
    const std::vector<std::string> pieces = {
        "%\nO1\nG0 X1\n%",       "\r\n",        "%\nO22\n(\xc3\xa9)\n%\n", "O333\nG1\n", parity_x, line_break,
        "\xff\xff",              std::string("\0\0", 2), "%%",          "\x11\x13",     "%\nO4\n",  "G2 X2\n",
        "%\n(\xc3\x28)\n%",      "<NAME>\nM30\n"};
    std::vector<TimedByte> stream;
    int now = 0;
    const int count = std::uniform_int_distribution<int>(1, 40)(random);
    for (int i = 0; i < count; ++i) {
        const std::string& piece = pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(random)];
        // Mostly close together; now and then a silence that ends an
        // unframed program, or one that gives up a framed one.
        const int roll = std::uniform_int_distribution<int>(0, 9)(random);
        now += roll < 7 ? 5 : roll < 9 ? 700 : 11000;
        for (char byte : piece) stream.push_back({byte, now});
    }
    return stream;
}

// Cuts the stream as reads would: a read never spans a silence, and carries
// the arrival time of its last byte.
std::vector<Arrival> cut(const std::vector<TimedByte>& stream, std::mt19937& random, bool whole_bursts) {
    std::vector<Arrival> reads;
    for (size_t i = 0; i < stream.size();) {
        size_t end = i + 1;
        const size_t most = whole_bursts ? stream.size() : i + std::uniform_int_distribution<size_t>(1, 7)(random);
        while (end < stream.size() && end < most && stream[end].at == stream[i].at) ++end;
        Arrival read{stream[end - 1].at, {}};
        for (size_t k = i; k < end; ++k) read.bytes += stream[k].byte;
        reads.push_back(read);
        i = end;
    }
    reads.push_back({stream.empty() ? 0 : stream.back().at + 20000, ""});
    return reads;
}

TEST(FramingProperty, TheProgramsFoundNeverDependOnHowReadsCutTheStream) {
    const char* seed_text = std::getenv("NCBRIDGE_FRAMING_SEED");
    const unsigned seed = seed_text != nullptr ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 20261216u;
    std::mt19937 random(seed);
    for (int round = 0; round < 2000; ++round) {
        const std::vector<TimedByte> stream = random_stream(random);
        const std::vector<std::string> whole = frame(cut(stream, random, true));
        for (int cuts = 0; cuts < 5; ++cuts) {
            ASSERT_EQ(frame(cut(stream, random, false)), whole) << "seed " << seed << ", round " << round;
        }
    }
}

}  // namespace
}  // namespace ncbridge
