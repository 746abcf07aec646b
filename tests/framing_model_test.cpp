// A model of senders against the framer: programs as CAM stations and
// people write them, sent at random cuts and pauses (inside words too, each
// shorter than a silence that would end the program), some with a damaged
// character; every program must come out whole, once, and never in part or
// merged. The same texts through the drop folder, written in pieces while a
// second handle opens and closes the file. RapidCheck shrinks a failure to
// the smallest programs and pauses that show it.
//
// NCBRIDGE_MODEL_CASES sets how many cases each property tries (RC_PARAMS,
// when set, wins); scripts/framing-model.sh runs many more.
#include "bridge/folder_intake.h"
#include "framing/program_framing.h"
#include "captured_stderr.h"

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ncbridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Before any property runs: the budget, unless RC_PARAMS sets one.
const bool budget_set = [] {
    const char* cases = std::getenv("NCBRIDGE_MODEL_CASES");
    const std::string params = "max_success=" + std::string(cases != nullptr ? cases : "1000") + " verbose_progress=0";
    ::setenv("RC_PARAMS", params.c_str(), 0);
    return true;
}();

const std::string digits = "0123456789";

std::string number_text(int most) {
    return *rc::gen::container<std::string>(static_cast<size_t>(*rc::gen::inRange(1, most + 1)),
                                            rc::gen::elementOf(digits));
}

// One program as a sender sends it: leader bytes, the program, trailer
// bytes; and what the bridge must deliver of it.
struct SentProgram {
    std::string leader;
    std::string text;
    std::string trailer;
    bool framed = false;
    // Not framed: the offset in text + trailer from which its first end
    // word is complete (a longer pause there ends it), or npos when an end
    // word nothing completes is the very last thing sent.
    size_t end_complete = std::string::npos;

    std::string delivered() const { return framed ? text : text + trailer; }
};

std::string word() {
    std::string text(1, *rc::gen::elementOf(std::string("GXYZFSTIJKRP")));
    if (*rc::gen::inRange(0, 4) == 0) text += '-';
    text += number_text(4);
    if (*rc::gen::inRange(0, 3) == 0) text += "." + number_text(3);
    return text;
}

// M codes that begin like an end of program and are none.
std::string m_code() {
    return *rc::gen::element<std::string>("M3", "M5", "M8", "M0", "M1", "M6", "M19", "M20", "M21", "M23", "M29",
                                          "M300", "M990", "M98 P30", "M98 P1002", "m29", "M 29", "M020", "M3.");
}

// A comment holding what may end a program outside one: '%', ';', '('.
std::string comment() {
    std::string inside;
    for (int n = *rc::gen::inRange(0, 10); n > 0; --n) {
        inside += *rc::gen::element<std::string>("A", "B", " ", "8", "0", "%", ";", "(", ".", "-", "\xc3\xa9");
    }
    return *rc::gen::inRange(0, 3) == 0 ? "; " + inside : "(" + inside + ")";
}

std::string block() {
    std::string text;
    if (*rc::gen::inRange(0, 2) == 0) text += "N" + number_text(4) + " ";
    const int items = *rc::gen::inRange(1, 4);
    for (int i = 0; i < items; ++i) {
        if (i > 0 && *rc::gen::inRange(0, 3) != 0) text += ' ';
        const int kind = *rc::gen::inRange(0, 6);
        if (kind == 0) {
            text += m_code();
            text += ' ';
        } else if (kind == 1) {
            // A comment to the end of the block stands last in it.
            const std::string c = comment();
            text += c;
            if (c[0] == ';') return text;
        } else {
            text += word();
        }
    }
    return text;
}

std::string program_number() {
    switch (*rc::gen::inRange(0, 3)) {
        case 0: return "O" + number_text(4);
        case 1: return "<NAME" + number_text(3) + ">";
        default: return ":" + number_text(4);
    }
}

std::string leader_bytes(int most) {
    return *rc::gen::container<std::string>(static_cast<size_t>(*rc::gen::inRange(0, most + 1)),
                                            rc::gen::element('\r', '\n', ' ', '\t', '\0', '\x11', '\x13', '\x7f'));
}

// The last block: its text and the offset just past the end word's digits.
std::pair<std::string, size_t> last_block(bool main) {
    if (!main) return {"M99", 3};
    static const std::vector<std::pair<std::string, size_t>> forms = {
        {"M30", 3}, {"M30;", 3}, {"N160 M30 (END)", 8}, {"m30", 3}, {"M 30", 4},
        {"M99 P10", 3}, {"M02", 3}, {"M2", 2}, {"G0 X0 M30", 9}};
    return *rc::gen::elementOf(forms);
}

SentProgram program() {
    SentProgram sent;
    sent.framed = *rc::gen::arbitrary<bool>();
    const std::string eob = *rc::gen::element<std::string>("\n", "\r\n", "\r");
    sent.leader = leader_bytes(4);
    std::string text = sent.framed ? "%" + eob : "";
    const int subprograms = sent.framed ? *rc::gen::inRange(0, 3) : 0;
    for (int k = 0; k <= subprograms; ++k) {
        text += program_number() + eob;
        for (int n = *rc::gen::inRange(0, 6); n > 0; --n) text += block() + eob;
        const auto [last, past_digits] = last_block(k == 0);
        const size_t last_at = text.size();
        text += last;
        const bool bare = !sent.framed && *rc::gen::inRange(0, 4) == 0 && past_digits == last.size();
        if (!bare) text += eob;
        if (!sent.framed && !bare) sent.end_complete = last_at + past_digits;
    }
    if (sent.framed) text += "%";
    sent.text = text;
    const bool bare = !sent.framed && sent.end_complete == std::string::npos;
    if (!bare) sent.trailer = leader_bytes(3);
    return sent;
}

struct TimedByte {
    char byte;
    std::chrono::milliseconds at;
};

const std::string damage_mark("\xff\0", 2);

// Mostly none; now and then a pause shorter than `shorter_than`.
std::chrono::milliseconds pause(std::chrono::milliseconds shorter_than) {
    if (*rc::gen::inRange(0, 10) != 0) return 0ms;
    return std::chrono::milliseconds(*rc::gen::inRange(1, static_cast<int>(shorter_than.count())));
}

// The stream a sender makes of the programs: each byte with its arrival,
// pauses anywhere shorter than what would end the program there, a silence
// after each program that is not framed, and the damaged program's mark.
std::vector<TimedByte> send(const std::vector<SentProgram>& programs, int damaged, size_t damaged_at,
                            const FramerTimes& times) {
    std::vector<TimedByte> stream;
    std::chrono::milliseconds now{0};
    for (size_t k = 0; k < programs.size(); ++k) {
        const SentProgram& sent = programs[k];
        for (char byte : sent.leader) stream.push_back({byte, now += pause(times.incomplete_silence)});
        const std::string body = sent.text + sent.trailer;
        for (size_t p = 0; p < body.size(); ++p) {
            const bool past_end = !sent.framed && sent.end_complete != std::string::npos && p > sent.end_complete;
            now += pause(past_end ? std::chrono::milliseconds(times.end_silence) : times.incomplete_silence);
            if (static_cast<int>(k) == damaged && p == damaged_at) {
                for (char mark : damage_mark) stream.push_back({mark, now});
            }
            stream.push_back({body[p], now});
        }
        if (!sent.framed) {
            now += sent.end_complete == std::string::npos ? std::chrono::milliseconds(times.incomplete_silence)
                                                          : times.end_silence;
            now += std::chrono::milliseconds(*rc::gen::inRange(0, 2000));
        }
    }
    return stream;
}

// The receipts the framer makes of the stream, read in random cuts: a read
// never spans a pause, and carries the arrival of its last byte.
std::vector<Receipt> receive(const std::vector<TimedByte>& stream, const FramerTimes& times) {
    ProgramFramer framer(max_program_size, times);
    const SteadyTime start{};
    std::vector<Receipt> found;
    auto collect = [&found](std::vector<Receipt> receipts) {
        for (Receipt& receipt : receipts) found.push_back(std::move(receipt));
    };
    for (size_t i = 0; i < stream.size();) {
        size_t end = i + 1;
        const size_t most = i + static_cast<size_t>(*rc::gen::inRange(1, 64));
        while (end < stream.size() && end < most && stream[end].at == stream[i].at) ++end;
        std::string bytes;
        for (size_t k = i; k < end; ++k) bytes += stream[k].byte;
        collect(framer.receive(bytes, start + stream[end - 1].at));
        i = end;
    }
    for (std::optional<SteadyTime> due = framer.deadline(); due; due = framer.deadline()) {
        collect(framer.expire(*due));
    }
    return found;
}

std::string shown(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& text : texts) all += "[" + text + "]\n";
    return all;
}

const FramerTimes model_times{};

RC_GTEST_PROP(FramingModel, EveryProgramSentArrivesWholeOnceAndNeverInPart, ()) {
    const auto programs = *rc::gen::container<std::vector<SentProgram>>(
        static_cast<size_t>(*rc::gen::inRange(1, 5)), rc::gen::exec(program));
    const bool damage = *rc::gen::inRange(0, 5) == 0;
    const int damaged = damage ? *rc::gen::inRange(0, static_cast<int>(programs.size())) : -1;
    size_t damaged_at = 0;
    if (damage) {
        // Not a '%' that frames the program: a damaged opening '%' leaves a
        // rest that a pause after its M30 ends as a program, and what
        // follows in the same text (a subprogram) then passes for one.
        const std::string& text = programs[static_cast<size_t>(damaged)].text;
        damaged_at = static_cast<size_t>(*rc::gen::inRange(0, static_cast<int>(text.size())));
        RC_PRE(!programs[static_cast<size_t>(damaged)].framed || (damaged_at != 0 && damaged_at + 1 != text.size()));
    }
    const std::vector<Receipt> receipts = receive(send(programs, damaged, damaged_at, model_times), model_times);

    std::vector<std::string> delivered, rejected;
    for (const Receipt& receipt : receipts) (receipt.complete ? delivered : rejected).push_back(receipt.text);
    std::vector<std::string> expected;
    for (const SentProgram& sent : programs) expected.push_back(sent.delivered());
    RC_LOG() << "delivered:\n" << shown(delivered) << "rejected:\n" << shown(rejected);
    if (!damage) {
        RC_ASSERT(delivered == expected);
        RC_ASSERT(rejected.empty());
        return;
    }
    // Damaged: never delivered; the programs before it are; each other one
    // is delivered whole, in order, or kept whole among the rejected.
    size_t next = 0;
    for (const std::string& text : delivered) {
        RC_ASSERT(text.find(damage_mark) == std::string::npos);
        while (next < expected.size() && (static_cast<int>(next) == damaged || expected[next] != text)) ++next;
        RC_ASSERT(next < expected.size());
        ++next;
    }
    for (size_t k = 0; k < expected.size(); ++k) {
        if (static_cast<int>(k) == damaged) continue;
        const bool was_delivered = std::find(delivered.begin(), delivered.end(), expected[k]) != delivered.end();
        if (static_cast<int>(k) < damaged) RC_ASSERT(was_delivered);
        bool kept = false;
        for (const std::string& text : rejected) kept = kept || text.find(expected[k]) != std::string::npos;
        RC_ASSERT(was_delivered || kept);
    }
}

// A file holds what a sender would send, and is framed as the line frames
// the same bytes followed by silence.
RC_GTEST_PROP(FramingModel, AFileOfOneProgramYieldsItWhole, ()) {
    const SentProgram sent = program();
    std::vector<std::string> found;
    for (const Receipt& receipt : receipts_in_text(sent.leader + sent.text + sent.trailer)) {
        RC_ASSERT(receipt.complete);
        found.push_back(receipt.text);
    }
    RC_ASSERT(found == std::vector<std::string>{sent.delivered()});
}

struct NoEvents : BridgeEvents {};

// The drop folder: each program written into its own file in pieces, the
// writer pausing, a second handle opened and closed between the pieces with
// the close told to the bridge; every program is queued whole, in order.
void drop_folder_property() {
    const auto programs = *rc::gen::container<std::vector<SentProgram>>(
        static_cast<size_t>(*rc::gen::inRange(1, 4)), rc::gen::exec(program));
    char pattern[] = "/tmp/ncbridge-model-XXXXXX";
    RC_ASSERT(::mkdtemp(pattern) != nullptr);
    const fs::path root = pattern;
    struct Cleanup {
        fs::path root;
        ~Cleanup() { fs::remove_all(root); }
    } cleanup{root};
    Result<std::unique_ptr<Outbox>> opened = Outbox::open(root.string(), {});
    RC_ASSERT(opened.ok());
    Outbox& outbox = *opened.value();
    NoEvents events;
    FolderIntake intake(outbox, events, max_program_size, 2s);
    SteadyTime now{};
    for (size_t k = 0; k < programs.size(); ++k) {
        const std::string name = "job" + std::to_string(k) + ".nc";
        const std::string path = (root / "outbox" / name).string();
        const std::string all = programs[k].leader + programs[k].text + programs[k].trailer;
        const int writer = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        RC_ASSERT(writer >= 0);
        for (size_t at = 0; at < all.size();) {
            const size_t piece = std::min(all.size() - at, static_cast<size_t>(*rc::gen::inRange(1, 40)));
            RC_ASSERT(::write(writer, all.data() + at, piece) == static_cast<ssize_t>(piece));
            at += piece;
            if (*rc::gen::inRange(0, 3) == 0) {
                ::close(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
                intake.handle_event(IN_CLOSE_WRITE, 0, name, now);
            }
            now += std::chrono::milliseconds(*rc::gen::inRange(0, 5000));
            intake.pass_time(now);
        }
        ::close(writer);
        intake.handle_event(IN_CLOSE_WRITE, 0, name, now);
    }
    std::vector<std::string> queued;
    while (std::optional<std::string> oldest = outbox.wait_for_oldest(0ms)) {
        std::ifstream in(*oldest, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        queued.push_back(text.str());
        (void)outbox.settle_oldest({Settlement::Outcome::delivered, std::nullopt, 1}, text.str());
    }
    std::vector<std::string> expected;
    for (const SentProgram& sent : programs) expected.push_back(sent.delivered());
    RC_ASSERT(queued == expected);
}

// Files on a disk cost syncs: a fiftieth of the budget.
TEST(FramingModel, TheDropFolderQueuesEachFileWholeHoweverItIsWritten) {
    rc::detail::TestParams params = rc::detail::configuration().testParams;
    params.maxSuccess = std::max(5, params.maxSuccess / 50);
    rc::detail::TestMetadata metadata;
    metadata.id = "FramingModel/TheDropFolderQueuesEachFileWholeHoweverItIsWritten";
    testing::CapturedStderr took_lines;
    const rc::detail::TestResult result = rc::detail::checkTestable(&drop_folder_property, metadata, params);
    (void)took_lines.take();
    rc::detail::SuccessResult success;
    if (!result.match(success)) {
        std::ostringstream message;
        rc::detail::printResultMessage(result, message);
        FAIL() << message.str();
    }
}

}  // namespace
}  // namespace ncbridge
