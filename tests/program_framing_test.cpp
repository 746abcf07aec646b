// Framing over scripted arrivals: which bytes become programs, which
// receipts are rejected and why, and that the way the line cuts the stream
// into reads never changes the outcome.
#include "framing/program_framing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace ncbridge {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// What happens on the line `at` milliseconds after the start: a read of
// bytes ("" is a wait that passes without bytes, and the framer is asked to
// expire at that time), a read during which the driver counted an overrun,
// or the line being opened.
enum class Event { read, overrun, opened };

struct Arrival {
    int at;
    std::string bytes;
    Event event = Event::read;
};

// A receipt as the tests write it: "+text" complete, "-reason:text" rejected.
std::string summary(const Receipt& receipt) {
    if (receipt.complete) return "+" + receipt.text;
    std::string text = "-" + std::string(reason_code(receipt.reason));
    if (receipt.where) text += "@" + std::to_string(receipt.where->line) + ":" + std::to_string(receipt.where->column);
    return text + ":" + receipt.text;
}

// The receipts the framer finds in `arrivals`, in order.
std::vector<Receipt> receipts_of(const std::vector<Arrival>& arrivals, size_t limit = max_program_size,
                                 const char* cut_off = nullptr, FramerTimes times = {}) {
    const SteadyTime start{};
    ProgramFramer framer(limit, times);
    std::vector<Receipt> found;
    auto collect = [&](std::vector<Receipt> receipts) {
        for (Receipt& receipt : receipts) found.push_back(std::move(receipt));
    };
    for (const Arrival& arrival : arrivals) {
        const SteadyTime when = start + milliseconds(arrival.at);
        if (arrival.event == Event::opened) {
            collect(framer.line_opened(when));
        } else if (arrival.bytes.empty() && arrival.event == Event::read) {
            collect(framer.expire(when));
        } else {
            collect(framer.receive(arrival.bytes, when, arrival.event == Event::overrun));
        }
    }
    if (cut_off != nullptr) collect(framer.cut_off(cut_off));
    return found;
}

std::vector<std::string> frame(const std::vector<Arrival>& arrivals, size_t limit = max_program_size,
                               const char* cut_off = nullptr, FramerTimes times = {}) {
    std::vector<std::string> found;
    for (const Receipt& receipt : receipts_of(arrivals, limit, cut_off, times)) found.push_back(summary(receipt));
    return found;
}

struct FramingCase {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<std::string> found;
    size_t limit = max_program_size;
    FramerTimes times = {};
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, FindsTheProgramsAndRejectsWhatCannotBeDelivered) {
    EXPECT_EQ(frame(GetParam().arrivals, GetParam().limit, nullptr, GetParam().times), GetParam().found);
}

// Silences set longer or shorter than the defaults.
const FramerTimes three_second_end{3000ms, 10s};
const FramerTimes two_second_incomplete{500ms, 2s};

const std::string nul("\0", 1);
// A parity error on 'X', as the line marks it; a break.
const std::string parity_x("\xff\0X", 3);
const std::string line_break("\xff\0\0", 3);
// A '%' received with a parity or framing error.
const std::string marked_percent("\xff\0%", 3);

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
        // Text not framed by '%' ends where its program ends: after half a
        // second of silence once its last block holds M02, M30 or M99, or
        // at a '%' outside a comment.
        FramingCase{"UnframedEndsAfterHalfASecondOfSilence",
                    {{0, "O1\nG0"}, {400, " X1\nM30\n"}, {850, ""}, {901, ""}, {1000, "O2\nM02\n"}, {1600, ""}},
                    {"+O1\nG0 X1\nM30\n", "+O2\nM02\n"}},
        FramingCase{"SilenceIsJudgedByArrivalNotByWhenAsked",
                    {{0, "O1\nM30\n"}, {700, "O2\nM30\n"}, {1300, ""}},
                    {"+O1\nM30\n", "+O2\nM30\n"}},
        FramingCase{"UnframedEndsAtAPercentOutsideAComment",
                    {{0, "O1\nM30\n%\nO2\n(FEED 80%)\nG0\n%"}},
                    {"+O1\nM30\n%", "+O2\n(FEED 80%)\nG0\n%"}},
        // One comment rule for both framings: from '(' to ')', or from ';'
        // to the end of the block; a '%' in it is text.
        FramingCase{"APercentInACommentOfAFramedProgramIsText",
                    {{0, "%\nO5005\n(STEPOVER 80%)\nG1 X1\nM30\n%"}},
                    {"+%\nO5005\n(STEPOVER 80%)\nG1 X1\nM30\n%"}},
        FramingCase{"APercentAfterASemicolonIsText",
                    {{0, "O1\nG0 X0 ; 50% FEED\nM30\n"}, {500, "%\nO2\n; 80% (\n%"}},
                    {"+O1\nG0 X0 ; 50% FEED\nM30\n", "+%\nO2\n; 80% (\n%"}},
        FramingCase{"ACommentEndsWithItsBlock",
                    {{0, "%\nO1\n(OPEN\n%%\nO2\n;\n%"}},
                    {"+%\nO1\n(OPEN\n%", "+%\nO2\n;\n%"}},
        // An end word counts once complete: "M2" cut by a pause may be M29.
        FramingCase{"APauseInsideAnMWordAfterM2DoesNotEndTheProgram",
                    {{0, "O6006\nG0 X0\nM2"}, {900, "9 S500\nG84 Z-10. R2. F100.\nM30\n"}, {1400, ""}},
                    {"+O6006\nG0 X0\nM29 S500\nG84 Z-10. R2. F100.\nM30\n"}},
        FramingCase{"AnEndWordLastSentEndsTheProgramAfterTheIncompleteSilence",
                    {{0, "O1\nM30"}, {9999, ""}, {10000, ""}, {10100, "O2\nM30 "}, {10600, ""}},
                    {"+O1\nM30", "+O2\nM30 "}},
        FramingCase{"UnframedProgramWithAPauseIsWaitedForWhole",
                    {{0, "O7001\nG0 X1\nG1 Y2\n"}, {1200, "G1 Y3\n"}, {5000, "M30\n"}, {5499, ""}, {5500, ""}},
                    {"+O7001\nG0 X1\nG1 Y2\nG1 Y3\nM30\n"}},
        // Without an end it is given up as a framed program is; what comes
        // after may be its rest.
        FramingCase{"UnframedWithoutAnEndIsIncomplete",
                    {{0, "O1\nG0\n"}, {9999, ""}, {10000, ""}, {10100, "O2\nM30\n"}, {10600, ""},
                     {10700, "O3\nM30\n"}, {11200, ""}},
                    {"-incomplete:O1\nG0\n", "-incomplete:O2\nM30\n", "+O3\nM30\n"}},
        // '%', leader bytes and '%' is one mark and the opening of the next
        // program; a mark alone is no receipt at all.
        FramingCase{"PercentLeaderPercentIsOneMark",
                    {{0, "%\r\n%\nO1\nM30\n%%%\nO2\nM30\n%"}},
                    {"+%\nO1\nM30\n%", "+%\nO2\nM30\n%"}},
        FramingCase{"AMarkAloneIsNoReceipt",
                    {{0, "%\r\n"}, {10000, ""}, {10100, "%\nO1\n%"}, {10200, "%"}, {10300, "", Event::opened}},
                    {"+%\nO1\n%"}},
        FramingCase{"ADamagedMarkIsKeptAndTheNextPercentOpens",
                    {{0, "%" + parity_x + "%\nO1\n%"}},
                    {"-damaged@1:2:%" + parity_x, "+%\nO1\n%"}},
        FramingCase{"FramedProgramWaitsTenSecondsOfSilenceThenIsIncomplete",
                    {{0, "%\nO7\n"}, {9000, "G1\n"}, {18999, ""}, {19000, ""}},
                    {"-incomplete:%\nO7\nG1\n"}},
        FramingCase{"ParityErrorRejectsTheWholeProgramAtItsPlace",
                    {{0, "%\nO1\nG0" + parity_x + "1\n%"}, {100, "%\nO2\n%"}},
                    {"-damaged@3:3:%\nO1\nG0" + parity_x + "1\n%", "+%\nO2\n%"}},
        FramingCase{"MarkSplitAcrossReads",
                    {{0, "O1\n\xff"}, {10, std::string("\0", 1)}, {20, "X\nM30\n"}, {600, ""}},
                    {"-damaged@2:1:O1\n" + parity_x + "\nM30\n"}},
        FramingCase{"BreakOnTheLine",
                    {{0, "O1\n" + line_break + "\nM30\n"}, {600, ""}},
                    {"-damaged@2:1:O1\n" + line_break + "\nM30\n"}},
        // A damaged first character may have been a program's opening '%'
        // or a closing one: the receipt runs on as the rest of a program,
        // and what follows is not trusted to begin a program.
        FramingCase{"DamagedFirstCharacter",
                    {{0, "\xff" + nul + "%\nO1\n%\n"}, {600, ""}},
                    {"-damaged@1:1:\xff" + nul + "%\nO1\n%"}},
        FramingCase{"DamagedFirstCharacterLeavesTheFramerOutOfStep",
                    {{0, parity_x + "1\nM30\n%\nO2\n"}, {600, ""}, {700, "M30\n"}, {1200, ""},
                     {1300, "O3\nM30\n"}, {1800, ""}},
                    {"-damaged@1:1:" + parity_x + "1\nM30\n%", "-incomplete:O2\nM30\n", "+O3\nM30\n"}},
        FramingCase{"BreakBetweenProgramsEndsAtTheNextPercent",
                    {{0, line_break}, {600, ""}, {700, "%\nO1\n%"}},
                    {"-damaged@1:1:" + line_break, "+%\nO1\n%"}},
        // A damaged '%' still closes a framed program, or the receipt would
        // run into the next program and that one into the one after.
        FramingCase{"DamagedClosingPercentEndsTheProgram",
                    {{0, "%\nO1\nM30\n" + marked_percent + "%\nO2\nM30\n%%\nO3\nM30\n%"}},
                    {"-damaged@4:1:%\nO1\nM30\n" + marked_percent, "+%\nO2\nM30\n%", "+%\nO3\nM30\n%"}},
        FramingCase{"DamagedClosingPercentSplitAcrossReads",
                    {{0, "%\nO1\nM30\n\xff"}, {10, nul}, {20, "%%\nO2\nM30\n%"}, {30, "%\nO3\nM30\n%"}},
                    {"-damaged@4:1:%\nO1\nM30\n" + marked_percent, "+%\nO2\nM30\n%", "+%\nO3\nM30\n%"}},
        FramingCase{"DamagedPercentDoesNotEndAnUnframedProgram",
                    {{0, "O1\n" + marked_percent + "\nM30\n"}, {600, ""}},
                    {"-damaged@2:1:O1\n" + marked_percent + "\nM30\n"}},
        FramingCase{"DamageIsNamedBeforeTheSilence",
                    {{0, "%\nO1\nG0" + parity_x + "\n"}, {10000, ""}},
                    {"-damaged@3:3:%\nO1\nG0" + parity_x + "\n"}},
        // After a stall the rest of the program is no program of its own,
        // however long the pause; it ends as a program not framed by '%'
        // ends, and that puts the framer back in step.
        FramingCase{"RestAfterAStallIsIncomplete",
                    {{0, "%\nO7\nG0 X1\n"}, {10500, "G1 X2\nM30\n%\n"}, {11100, ""}, {11200, "O8\nM30\n"}, {11800, ""}},
                    {"-incomplete:%\nO7\nG0 X1\n", "-incomplete:G1 X2\nM30\n%", "+O8\nM30\n"}},
        FramingCase{"RestAfterALongStallIsIncomplete",
                    {{0, "%\nO7\nG0 X1\n"}, {10000, ""}, {60000, "G1 X2\nM30\n%\n"}},
                    {"-incomplete:%\nO7\nG0 X1\n", "-incomplete:G1 X2\nM30\n%"}},
        FramingCase{"RestKeepsItsPausesAndEndsAsAProgramEnds",
                    {{0, "%\nO7\n"}, {10500, "G1 X2\n"}, {11700, "M30\n"}, {12200, ""}, {12300, "O8\nM30\n"}, {12800, ""}},
                    {"-incomplete:%\nO7\n", "-incomplete:G1 X2\nM30\n", "+O8\nM30\n"}},
        // Subprograms follow a main program in one text: a program number
        // is no sign that the rest of a program is a program of its own.
        FramingCase{"RestBeginningWithAProgramNumberIsStillARest",
                    {{0, "%\nO1\nM98 P2\nM30\n"}, {10500, "O2\nG0 X1\nM99\n%"}},
                    {"-incomplete:%\nO1\nM98 P2\nM30\n", "-incomplete:O2\nG0 X1\nM99\n%"}},
        // A stall inside a comment that holds a '%': out of step, that '%'
        // opens no program and closes no rest on its first line.
        FramingCase{"OutOfStepAPercentWithTextRightAfterItOpensNoProgram",
                    {{0, "%\nO7\n(FEED 80"}, {10500, "%)\nG1 X2\nM30\n%"}, {10600, "%\nO8\nM30\n%"}},
                    {"-incomplete:%\nO7\n(FEED 80", "-incomplete:%)\nG1 X2\nM30\n%", "+%\nO8\nM30\n%"}},
        FramingCase{"APercentOnTheFirstLineOfARestLeavesTheFramerOutOfStep",
                    {{0, "%\nO7\n(FEED"}, {10500, " 80%)\nG1 X2\nM30\n%"}, {10600, "O8\nM30\n"}, {11100, ""}},
                    {"-incomplete:%\nO7\n(FEED", "-incomplete:80%", "-incomplete:)\nG1 X2\nM30\n%", "+O8\nM30\n"}},
        // A rest given up without an end may go on after any pause.
        FramingCase{"RestGivenUpForSilenceLeavesTheFramerOutOfStep",
                    {{0, "%\nO7\n"}, {10500, "G1 X2\n"}, {20500, ""}, {30000, "G1 X3\nM30\n%"}},
                    {"-incomplete:%\nO7\n", "-incomplete:G1 X2\n", "-incomplete:G1 X3\nM30\n%"}},
        FramingCase{"WholeFramedProgramPutsTheFramerBackInStep",
                    {{0, "%\nO7\n"}, {10500, "%\nO8\n%O9\nM30\n"}, {11100, ""}},
                    {"-incomplete:%\nO7\n", "+%\nO8\n%", "+O9\nM30\n"}},
        FramingCase{"RestAfterTheLineIsOpened",
                    {{0, "", Event::opened}, {100, "G1\nM30\n%\n"}, {700, ""}},
                    {"-incomplete:G1\nM30\n%"}},
        FramingCase{"FramedProgramRightAfterTheLineIsOpened",
                    {{0, "", Event::opened}, {10, "%\nO1\n%"}},
                    {"+%\nO1\n%"}},
        FramingCase{"QuietAfterTheLineIsOpenedPutsTheFramerInStep",
                    {{0, "", Event::opened}, {600, "O1\nM30\n"}, {1100, ""}},
                    {"+O1\nM30\n"}},
        FramingCase{"OpeningTheLineAfterASilenceEndsWhatTheSilenceEnded",
                    {{0, "O1\nM30\n"}, {5000, "", Event::opened}, {5100, "O2\nM30\n"}, {5600, ""}},
                    {"+O1\nM30\n", "-incomplete:O2\nM30\n"}},
        // They may end a line of a program begun before: the quiet after
        // them proves nothing, however long.
        FramingCase{"LeaderBytesAfterTheLineIsOpenedAreNoQuiet",
                    {{0, "", Event::opened}, {300, "\r\n"}, {5000, "O1\nM30\n"}, {5500, ""}},
                    {"-incomplete:O1\nM30\n"}},
        // Every receipt that takes a byte of a read during which bytes were
        // lost is damaged.
        FramingCase{"OverrunDamagesTheProgramItEndsAndTheOneItStarts",
                    {{0, "%\nO1\n"}, {10, "G0\n%%\nO2\n", Event::overrun}, {20, "M30\n%"}},
                    {"-damaged@3:1:%\nO1\nG0\n%", "-damaged@1:1:%\nO2\nM30\n%"}},
        FramingCase{"OverrunBetweenProgramsThenUnframedTextInTheSameRead",
                    {{0, "O1\nM30\n", Event::overrun}, {500, ""}, {600, "O2\nM30\n"}, {1100, ""},
                     {1200, "O3\nM30\n"}, {1700, ""}},
                    {"-damaged@1:1:O1\nM30\n", "-incomplete:O2\nM30\n", "+O3\nM30\n"}},
        FramingCase{"OverrunBetweenProgramsLosesTrackOfWhereTheNextBegins",
                    {{0, "\r\n", Event::overrun}, {10, "O1\n%\n"}, {20, "%\nO2\n%"}},
                    {"-incomplete:O1\n%", "+%\nO2\n%"}},
        FramingCase{"OverrunOnAReadThatAlsoEndsAnEarlierUnframedProgram",
                    {{0, "O1\nM30\n"}, {1000, "O2\nM30\n", Event::overrun}, {1500, ""}},
                    {"+O1\nM30\n", "-damaged@1:1:O2\nM30\n"}},
        FramingCase{"OverrunOnAReadThatAlsoGivesUpAnEarlierFramedProgram",
                    {{0, "%\nO7\n"}, {11000, "G1\n%", Event::overrun}},
                    {"-incomplete:%\nO7\n", "-damaged@1:1:G1\n%"}},
        FramingCase{"OverrunInsideAnUnframedProgram",
                    {{0, "O1\n"}, {10, "G0\nM30\n", Event::overrun}, {600, ""}},
                    {"-damaged@2:1:O1\nG0\nM30\n"}},
        // A real 0xFF comes doubled by the line and is kept once, as sent.
        FramingCase{"EscapedFFIsDataAndNotUtf8",
                    {{0, "O1\n\xff\xff\nM30\n"}, {600, ""}},
                    {"-not_utf8@2:1:O1\n\xff\nM30\n"}},
        FramingCase{"EachRealFFIsKeptOnceInAFramedProgram",
                    {{0, "%\nO1\n(A\xff\xff" "B\xff\xff)\n%"}},
                    {"-not_utf8@3:3:%\nO1\n(A\xff" "B\xff)\n%"}},
        FramingCase{"RealFFSplitAcrossReads",
                    {{0, "O1\n(\xff"}, {10, "\xff)\nM30\n"}, {600, ""}},
                    {"-not_utf8@2:2:O1\n(\xff)\nM30\n"}},
        FramingCase{"MarksStayAsTheyCameBesideARealFF",
                    {{0, "O1\n" + parity_x + "\xff\xff\nM30\n"}, {600, ""}},
                    {"-damaged@2:1:O1\n" + parity_x + "\xff\nM30\n"}},
        FramingCase{"FFBeforeAnOrdinaryByteIsNoMarkAndBothAreKept",
                    {{0, "O1\n\xff" "A\nM30\n"}, {600, ""}},
                    {"-not_utf8@2:1:O1\n\xff" "A\nM30\n"}},
        // The silences as set: a pause shorter than the end silence stays
        // inside the program, and the quiet that puts the framer back in
        // step after the line is opened is the same end silence.
        FramingCase{"ConfiguredEndSilenceHoldsAPauseInsideAProgram",
                    {{0, "O1\nM30\n"}, {2999, "(END)\n"}, {5998, ""}, {5999, "O2\nM30\n"}, {8999, ""}},
                    {"+O1\nM30\n(END)\n", "+O2\nM30\n"},
                    max_program_size,
                    three_second_end},
        FramingCase{"ConfiguredEndSilenceIsTheQuietAfterTheLineIsOpened",
                    {{0, "", Event::opened}, {2999, "O1\nM30\n"}, {6000, ""}, {6100, "O2\nM30\n"}, {9100, ""}},
                    {"-incomplete:O1\nM30\n", "+O2\nM30\n"},
                    max_program_size,
                    three_second_end},
        FramingCase{"ConfiguredIncompleteSilence",
                    {{0, "%\nO7\n"}, {1999, "G1\n"}, {3998, ""}, {3999, "G2\nM30\n"}, {4500, ""},
                     {4600, "O8\n"}, {6599, ""}, {6600, ""}},
                    {"-incomplete:%\nO7\nG1\n", "-incomplete:G2\nM30\n", "-incomplete:O8\n"},
                    max_program_size,
                    two_second_incomplete},
        FramingCase{"NotUtf8", {{0, "%\nO1\n(\xc3\x28)\n%"}}, {"-not_utf8@3:2:%\nO1\n(\xc3\x28)\n%"}},
        FramingCase{"Utf8CommentsAreFine", {{0, "%\nO1\n(Stra\xc3\x9f" "e)\n%"}}, {"+%\nO1\n(Stra\xc3\x9f" "e)\n%"}},
        // The rest of a stream that grew too large is dropped until the line
        // goes quiet; then programs are found again.
        FramingCase{"TooLargeThenQuietThenFine",
                    {{0, "%\nO1\nG0 X1\n"}, {100, "G0 X2\n%\n"}, {700, ""}, {800, "%\nO2\n%"}},
                    {"-too_large:%\nO1\nG0 X1\nG0 X2", "+%\nO2\n%"},
                    16}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// However the framer lost step, two '%' programs that follow are each
// delivered alone: no empty program, nothing merged, no rest delivered.
TEST(FramingOutOfStep, TwoProgramsAfterAnyStartAreEachDeliveredAlone) {
    struct Start {
        const char* what;
        std::vector<Arrival> arrivals;
        std::vector<std::string> found;
    };
    const Start starts[] = {
        {"the line just opened", {{0, "", Event::opened}, {100, "G1 Y2\nM30\n%\n"}}, {"-incomplete:G1 Y2\nM30\n%"}},
        {"a 10 s stall",
         {{0, "%\nO1\nG0 X1\n"}, {10500, "G1 Y2\nM30\n%\n"}},
         {"-incomplete:%\nO1\nG0 X1\n", "-incomplete:G1 Y2\nM30\n%"}},
        {"a stall and a pause in the rest",
         {{0, "%\nO1\nG0 X1\n"}, {10500, "G1 Y2\n"}, {11700, "M30\n%\n"}},
         {"-incomplete:%\nO1\nG0 X1\n", "-incomplete:G1 Y2\nM30\n%"}},
        {"an overrun",
         {{0, "%\nO1\nG0 X1\n"}, {10, "G1 Y2\nM30\n%\n", Event::overrun}},
         {"-damaged@4:1:%\nO1\nG0 X1\nG1 Y2\nM30\n%"}},
        {"an overrun between programs", {{0, "\r\n", Event::overrun}, {600, ""}}, {}},
        {"leader bytes, then quiet, after a stall",
         {{0, "%\nO1\nG0 X1"}, {10500, "\r\n"}, {12000, ""}, {12100, "G1 Y2\nM30\n%"}},
         {"-incomplete:%\nO1\nG0 X1", "-incomplete:G1 Y2\nM30\n%"}},
        {"a late closing %", {{0, "%\nO1\nG0 X1\nM30\n"}, {10500, "%\r\n"}}, {"-incomplete:%\nO1\nG0 X1\nM30\n"}},
        {"a late closing % and a long wait",
         {{0, "%\nO1\nG0 X1\nM30\n"}, {10500, "%\r\n"}, {25000, ""}},
         {"-incomplete:%\nO1\nG0 X1\nM30\n"}},
        {"a damaged character", {{0, parity_x + "\r\n"}, {600, ""}}, {"-damaged@1:1:" + parity_x + "\r\n"}},
    };
    const std::string programs[] = {"%\nO2\nM30\n%%\nO3\nM30\n%", "%\r\nO2\r\nM30\r\n%\r\n%\r\nO3\r\nM30\r\n%\r\n"};
    for (const Start& start : starts) {
        for (const std::string& two : programs) {
            std::vector<Arrival> arrivals = start.arrivals;
            const int then = arrivals.back().at + 100;
            arrivals.push_back({then, two});
            arrivals.push_back({then + 20000, ""});
            std::vector<std::string> expected = start.found;
            const bool crlf = two.find('\r') != std::string::npos;
            expected.push_back(crlf ? "+%\r\nO2\r\nM30\r\n%" : "+%\nO2\nM30\n%");
            expected.push_back(crlf ? "+%\r\nO3\r\nM30\r\n%" : "+%\nO3\nM30\n%");
            EXPECT_EQ(frame(arrivals), expected) << "after " << start.what;
        }
    }
}

// Whether the last block ends the program, as the controller reads the
// words: an unframed text is delivered after half a second of silence only
// when it does, and otherwise waits for more.
TEST(FramingProgramEnd, TheLastBlockEndsTheProgramWhenItHoldsM02M30OrM99) {
    struct Case {
        const char* last;
        bool ends;
    };
    const Case cases[] = {
        {"M30\n", true},          {"M02\n", true},         {"M2\n", true},          {"M99\n", true},
        {"m30\n", true},          {"M 30\n", true},        {"M030\n", true},        {"M30", false},
        {"M30;", true},           {"M30 ", true},          {"N160 M30 (END)", true}, {"M2", false},
        {"M99 P10\n", true},      {"M98 P30\n", false},    {"M990\n", false},      {"G0 ; M30\n", false},
        {"M30\r\n\r\n", true},    {"G0 X0 M30\n", true},    {"G0M30\n", true},       {"M30 (END)\n", true},
        {"M30\n(END)\n", true},   {"/M30\n", true},         {"M30\n\x14\x7f", true},  {"M300\n", false},
        {"M3\n", false},          {"M20\n", false},        {"M30.5\n", false},      {"(M30)\n", false},
        {"M30\nG0 X1\n", false},  {"M30\n(END\nG0\n", false}, {"X30\n", false},       {"M\n", false},
        {"N30 M3\n", false},      {"M93\n", false},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("O1\nG0 X1\n") + c.last;
        const std::vector<std::string> found = frame({{0, text}, {500, ""}});
        const std::vector<std::string> expected = c.ends ? std::vector<std::string>{"+" + text}
                                                         : std::vector<std::string>{};
        EXPECT_EQ(found, expected) << c.last;
    }
    // An end word nothing completed ends the program only once the whole
    // incomplete silence passed without more.
    for (const char* last : {"M30", "M2", "m 99"}) {
        const std::string text = std::string("O1\nG0 X1\n") + last;
        EXPECT_EQ(frame({{0, text}, {9999, ""}}), std::vector<std::string>{}) << last;
        EXPECT_EQ(frame({{0, text}, {10000, ""}}), std::vector<std::string>{"+" + text}) << last;
    }
}

TEST(FramingSilences, AFramedProgramGivenUpSaysTheSilenceAsSet) {
    const std::vector<Receipt> found = receipts_of({{0, "%\nO7\n"}, {2000, ""}}, max_program_size, nullptr,
                                                   two_second_incomplete);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].why, "no closing % after 2 s of silence");
    EXPECT_EQ(receipts_of({{0, "%\nO7\n"}, {10000, ""}}).at(0).why, "no closing % after 10 s of silence");
    EXPECT_EQ(receipts_of({{0, "O7\nG0\n"}, {10000, ""}}).at(0).why,
              "no end of program (M02, M30, M99) and no closing %");
}

// Each receipt counts its characters and the damaged ones, for the hint to
// a sender whose settings differ from the line's.
TEST(FramingCounts, EachReceiptCountsItsCharactersAndTheMarkedOnes) {
    // Every character of `text` marked as received with a parity error.
    auto all_marked = [](const std::string& text) {
        std::string marked;
        for (char c : text) marked += std::string("\xff\0", 2) + c;
        return marked;
    };
    struct Case {
        const char* what;
        std::vector<Arrival> arrivals;
        size_t total, parity_or_framing, breaks;
    };
    const Case cases[] = {
        {"whole", {{0, "\r\n%\nO1\n%"}}, 6, 0, 0},
        {"one stray error", {{0, "%\nO1\nG0" + parity_x + "1\n%"}}, 11, 1, 0},
        {"all marked", {{0, all_marked("%\nO1\n%")}}, 6, 6, 0},
        {"breaks", {{0, "O1\n" + line_break + line_break + "\nM30\n"}, {600, ""}}, 10, 0, 2},
        {"a real 0xFF once", {{0, "O1\n\xff"}, {10, "\xff\nM30\n"}, {600, ""}}, 9, 0, 0},
    };
    for (const Case& c : cases) {
        const std::vector<Receipt> found = receipts_of(c.arrivals);
        ASSERT_EQ(found.size(), 1u) << c.what;
        EXPECT_EQ(found[0].characters.total, c.total) << c.what;
        EXPECT_EQ(found[0].characters.parity_or_framing, c.parity_or_framing) << c.what;
        EXPECT_EQ(found[0].characters.breaks, c.breaks) << c.what;
    }
    // The counts are the receipt's own: the next one starts from none.
    const std::vector<Receipt> two = receipts_of({{0, all_marked("%\nO1\n%") + "%\nO2\n%"}});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].characters.total, 6u);
    EXPECT_EQ(two[1].characters.parity_or_framing, 0u);
}

TEST(FramingCutOff, AProgramInProgressIsIncompleteAndNothingElseIsLost) {
    EXPECT_EQ(frame({{0, "%\nO4321\nG00 X0 Y0\nG01 X10 F200\n"}}, max_program_size, "hung up"),
              std::vector<std::string>{"-incomplete:%\nO4321\nG00 X0 Y0\nG01 X10 F200\n"});
    EXPECT_EQ(frame({{0, "O1\n"}}, max_program_size, "hung up"), std::vector<std::string>{"-incomplete:O1\n"});
    EXPECT_EQ(frame({{0, "%\nO1\n%\r\n"}}, max_program_size, "hung up"), std::vector<std::string>{"+%\nO1\n%"});
}

TEST(FramingCutOff, WhatComesAfterACutIsTheRestOfTheProgram) {
    ProgramFramer framer;
    const SteadyTime start{};
    (void)framer.receive("%\nO1\nG0\n", start);
    (void)framer.cut_off("hung up");
    EXPECT_FALSE(framer.in_step());
    EXPECT_EQ(framer.deadline(), std::nullopt) << "the rest may come after any pause";
    std::vector<Receipt> found = framer.receive("G1\n%", start + 60s);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(summary(found[0]), "-incomplete:G1\n%");
    EXPECT_EQ(found[0].why, "the start of the program was not received");
}

TEST(FramingLineOpened, CutsOffAReceiptInProgressAndWaitsForQuiet) {
    ProgramFramer framer;
    const SteadyTime start{};
    EXPECT_TRUE(framer.in_step()) << "a new framer";
    (void)framer.receive("%\nO1\n", start);
    std::vector<Receipt> found = framer.line_opened(start + 1s);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(summary(found[0]), "-incomplete:%\nO1\n");
    EXPECT_EQ(found[0].why, "the line was opened again before the program was complete");
    EXPECT_FALSE(framer.in_step());
    EXPECT_FALSE(framer.in_progress());
    EXPECT_EQ(framer.deadline(), start + 1s + end_of_program_silence) << "the receiver wakes to end the wait";
    EXPECT_TRUE(framer.expire(start + 1499ms).empty());
    EXPECT_FALSE(framer.in_step());
    EXPECT_TRUE(framer.expire(start + 1500ms).empty());
    EXPECT_TRUE(framer.in_step());
    EXPECT_EQ(framer.deadline(), std::nullopt);
}

TEST(FramingOverrun, DamagesTheProgramInProgressOrTheNextOne) {
    ProgramFramer framer;
    const SteadyTime start{};
    (void)framer.receive("%\nO1\n", start);
    std::vector<Receipt> found = framer.receive("G0\n%", start + 10ms, true);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].reason, RejectReason::damaged);
    EXPECT_EQ(found[0].why, "bytes lost to an overrun of the line's receive buffer");

    found = framer.receive("\r\n", start + 20ms, true);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(framer.deadline(), std::nullopt) << "no quiet tells where the next program begins";
    EXPECT_TRUE(framer.expire(start + 1min).empty());
    found = framer.receive("O2\n%", start + 1min);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].reason, RejectReason::incomplete) << "bytes were lost just before it began";
    // Where that rest ended, the next program begins.
    found = framer.receive("O3\nM30\n", start + 61s);
    EXPECT_TRUE(found.empty());
    found = framer.expire(start + 61s + end_of_program_silence);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].complete);
}

// A file is framed as the line frames the same bytes arriving at once and
// then silence: every program it holds, in order, and what cannot be
// delivered with why. Its bytes are plain: a 0xFF is data, never a mark.
TEST(FramingText, AWholeTextIsFramedAsTheLineFramesIt) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"one framed program", "%\nO1\nM30\n%\n", {"+%\nO1\nM30\n%"}},
        {"two programs, both kept, in order", "%\nO1\n%\r\n%\nO2\n%", {"+%\nO1\n%", "+%\nO2\n%"}},
        {"leader alone is no program", "\r\n\r\n", {}},
        {"a framed program without its closing %", "%\nO7\nG0\n", {"-incomplete:%\nO7\nG0\n"}},
        {"a 0xFF is data: no mark, not UTF-8", "%\nO1\n(\xff)\n%", {"-not_utf8@3:2:%\nO1\n(\xff)\n%"}},
        {"what a mark looks like on the line is data in a file",
         "%\nO1\n\xff" + nul + "X\n%",
         {"-not_utf8@3:1:%\nO1\n\xff" + nul + "X\n%"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> found;
        for (const Receipt& receipt : receipts_in_text(c.text)) found.push_back(summary(receipt));
        EXPECT_EQ(found, c.found) << c.what;
    }
    const std::vector<Receipt> large = receipts_in_text("%\nO1\nG0 X1\nG0 X2\n%", 16);
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(large[0].reason, RejectReason::too_large);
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
