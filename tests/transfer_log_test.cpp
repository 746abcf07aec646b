// The audit trail: its fingerprints, its JSON lines and how they are appended.
#include "base/sha256.h"
#include "base/text_escape.h"
#include "service/transfer_log.h"

#include "base/os.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace ncbridge {
namespace {

using namespace std::chrono_literals;

// Checks the layers an audit line is built from, bottom up: first digests and JSON string escaping
// on plain values, then one formatted record compared byte by byte, then appends to a real log in
// a fresh folder. The append tests build their records with delivered_record() and compare the
// file with format_transfer_record(), so the exact text is pinned in one test only. Failures are
// forced by swapping entries of the shared os::system_calls table; the real ones must be back
// before the next step that needs them, and TearDown restores them as well.
TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The lengths matter as much as the text: 56 bytes leave no room in the first 64-byte block
    // for the padding byte and the 8-byte length, so padding spills into a second one, and 1000000
    // is exactly 15625 blocks, so padding gets a block of its own. The last input gives its
    // length, 12, because a plain literal would end at the NUL.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("%\nO0101\0\xff\n%\n", 12), "48a1a2483de33e2255eab90079b013f6f11ec42ff4750c8628f48c4b159f477b"},
    };
    // The message shows 20 characters at most, or the million-byte input would flood a failure
    // report.
    for (const Case& c : cases) EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.substr(0, 20);
}

// The expected value comes from sha256_hex() itself, so this test proves only that cutting the
// input changes nothing; KnownDigests is what ties the digest to correct values.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    // Every cut around the 55/56/64-byte padding edges of two blocks.
    std::string text;
    // 130 bytes are two 64-byte blocks and two bytes more, so the sizes below pass both block
    // ends.
    for (int i = 0; i < 130; ++i) text += static_cast<char>('A' + i % 26);
    for (size_t size = 0; size <= text.size(); ++size) {
        const std::string_view whole(text.data(), size);
        // The cuts 0 and size are included on purpose: they make one of the two updates empty,
        // which must not disturb the hash.
        for (size_t cut = 0; cut <= size; ++cut) {
            Sha256 hash;
            hash.update(whole.substr(0, cut));
            hash.update(whole.substr(cut));
            Sha256::Digest digest = hash.finish();
            std::string hex;
            for (uint8_t byte : digest) {
                char two[3];
                std::snprintf(two, sizeof two, "%02x", byte);
                hex += two;
            }
            ASSERT_EQ(hex, sha256_hex(whole)) << size << " cut at " << cut;
        }
    }
}

TEST(JsonString, EscapesWhatWouldBreakTheLine) {
    struct Case {
        std::string text;
        const char* literal;
    };
    // The control character case needs its length, 12, to carry the NUL past the literal's end. It
    // also fixes that 0x7f is escaped, which JSON itself does not demand, while valid multi-byte
    // characters pass through unchanged.
    const Case cases[] = {
        {"O0101", R"("O0101")"},
        {"<BRACKET \"A\" \\ B>", R"("<BRACKET \"A\" \\ B>")"},
        {std::string("a\nb\rc\td\0e\x01\x1f\x7f", 12), R"("a\nb\rc\td\u0000e\u0001\u001f\u007f")"},
        {"Zahnrad \xC3\xBC \xE2\x82\xAC", "\"Zahnrad \xC3\xBC \xE2\x82\xAC\""},
        // Invalid UTF-8: a stray continuation byte, a cut sequence, an
        // overlong form and a surrogate each become U+FFFD per byte.
        {"a\x80z", "\"a\xEF\xBF\xBDz\""},
        {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) EXPECT_EQ(json_string(c.text), c.literal) << c.literal;
}

// The record the other tests start from and alter. Fields it leaves unset show their defaults in
// the output: reason, queued_as and detail print as null and source as "line".
TransferRecord delivered_record() {
    TransferRecord record;
    // The extra 900 ms show that the time is cut to whole seconds, not rounded: the line must read
    // 10:25:25, where rounding would give 10:25:26.
    record.time = std::chrono::system_clock::time_point(std::chrono::seconds(1797416725)) + 900ms;
    record.program = "O0101";
    record.bytes = 27;
    record.sha256 = sha256_hex("%\nO0101\nG00 X0 Y0\nM30\n%\n");
    record.outcome = TransferRecord::Outcome::delivered;
    record.tries = 1;
    record.kept_as = "archive/20261216-103205-O0101.nc";
    return record;
}

TEST(TransferRecordLine, NamesEveryFieldInOrder) {
    TransferRecord delivered = delivered_record();
    EXPECT_EQ(format_transfer_record(delivered),
              "{\"time\":\"2026-12-16T10:25:25Z\",\"program\":\"O0101\",\"bytes\":27,\"sha256\":\"" + delivered.sha256 +
                  "\",\"outcome\":\"delivered\",\"reason\":null,\"tries\":1,"
                  "\"kept_as\":\"archive/20261216-103205-O0101.nc\",\"queued_as\":null,\"source\":\"line\","
                  "\"detail\":null}\n");

    // The second record is a copy, so time, bytes and sha256 stay as they were and the other
    // fields change. Quotes, a newline and an invalid byte go into free-text fields to show that
    // these are escaped too and the record still ends up on one line.
    TransferRecord rejected = delivered;
    rejected.program.reset();
    rejected.outcome = TransferRecord::Outcome::rejected;
    rejected.reason = "damaged";
    rejected.tries = 0;
    rejected.kept_as = "rejected/x\"\n\xff.raw";
    rejected.queued_as = "outbox/0000000042-O0101.nc";
    rejected.source = TransferRecord::Source::folder;
    rejected.detail = "cnc_dwnend4 error.\"O0101\"\n";
    EXPECT_EQ(format_transfer_record(rejected),
              "{\"time\":\"2026-12-16T10:25:25Z\",\"program\":null,\"bytes\":27,\"sha256\":\"" + delivered.sha256 +
                  "\",\"outcome\":\"rejected\",\"reason\":\"damaged\",\"tries\":0,"
                  "\"kept_as\":\"rejected/x\\\"\\n\xEF\xBF\xBD.raw\",\"queued_as\":\"outbox/0000000042-O0101.nc\","
                  "\"source\":\"folder\",\"detail\":\"cnc_dwnend4 error.\\\"O0101\\\"\\n\"}\n");
}

class TransferLog : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the unique name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/ncbridge-transfers-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // A failed ASSERT leaves a test at once, skipping its own restore; without this line its
        // fake calls would stay in place for the tests that follow.
        os::system_calls = os::real_system_calls();
        std::filesystem::remove_all(dir_);
    }
    std::string path() const { return (dir_ / "transfers.log").string(); }
    // getline() drops the newline, so a last line without one looks the same as a finished one.
    // Tests that care about the ending use slurp() instead.
    std::vector<std::string> lines(const std::filesystem::path& file) const {
        std::ifstream in(file);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    }

    std::filesystem::path dir_;
};

TEST_F(TransferLog, TwoThreadsAppendWholeLinesAndARotatedFileIsLeftAlone) {
    TransferRecord record = delivered_record();
    // Long enough that a record split in two writes would show.
    record.kept_as = "archive/" + std::string(3000, 'k');
    const std::string line = format_transfer_record(record);
    constexpr int per_thread = 300;
    auto append_many = [&] {
        // ASSERT_TRUE returns from the lambda only, ending that thread's loop; the line count
        // after the join then fails as well.
        for (int i = 0; i < per_thread; ++i) ASSERT_TRUE(append_transfer_record(path().c_str(), record).ok());
    };
    std::thread other(append_many);
    append_many();
    other.join();
    std::vector<std::string> written = lines(path());
    // The count catches lost or split lines, the loop below lines mixed from both threads: 600 are
    // expected, each equal to the one formatted line.
    ASSERT_EQ(written.size(), 2u * per_thread);
    for (const std::string& each : written) ASSERT_EQ(each + "\n", line);

    // logrotate moves the file away; the next record starts a new one.
    std::filesystem::rename(path(), dir_ / "transfers.log.1");
    // An append that kept writing to a file opened earlier would follow the rename and put this
    // record into transfers.log.1; the two counts below would then be 0 and 601.
    ASSERT_TRUE(append_transfer_record(path().c_str(), record).ok());
    EXPECT_EQ(lines(path()).size(), 1u);
    EXPECT_EQ(lines(dir_ / "transfers.log.1").size(), 2u * per_thread);
}

TEST_F(TransferLog, OneWritePerRecordAndAFailedWriteIsAnError) {
    struct Case {
        int error_number;  // of the write, or 0
        ssize_t keep;      // bytes a short write takes, or -1 for all
        const char* error;
    };
    // Static, so that the fake write, a lambda without captures, can reach them.
    static int writes;
    static Case current;
    // The third case writes 10 bytes and reports success for them. The append must turn that into
    // "No space left on device" by itself, as no call has set errno, and must not write the rest
    // in a second call, since writes has to stay 1.
    const Case cases[] = {
        {0, -1, nullptr},
        {ENOSPC, -1, "No space left on device"},
        {0, 10, "No space left on device"},
    };
    for (const Case& c : cases) {
        writes = 0;
        current = c;
        os::system_calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
            ++writes;
            if (current.error_number != 0) {
                errno = current.error_number;
                return -1;
            }
            size_t take = current.keep < 0 ? size : static_cast<size_t>(current.keep);
            return ::write(fd, data, take);
        };
        Status appended = append_transfer_record(path().c_str(), delivered_record());
        EXPECT_EQ(writes, 1);
        if (c.error == nullptr) {
            EXPECT_TRUE(appended.ok());
        } else {
            ASSERT_FALSE(appended.ok());
            EXPECT_EQ(appended.error().description(), path() + ": " + c.error);
        }
    }
    // The open must fail here, not a faked write: a missing folder is reported, not created.
    os::system_calls = os::real_system_calls();
    Status missing_folder = append_transfer_record((dir_ / "gone" / "transfers.log").c_str(), delivered_record());
    ASSERT_FALSE(missing_folder.ok());
    EXPECT_EQ(missing_folder.error().description(), (dir_ / "gone" / "transfers.log").string() + ": No such file or directory");
}

// Returns the exact bytes, final newline included, which lines() would hide. A file that cannot be
// opened reads as an empty string.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A record that meets a full disk or a failing sync part way is cut away
// again, or, when even that fails, ended before the next record: every
// whole line is a whole record, and no record is glued to a fragment.
TEST_F(TransferLog, ARecordIsWholeOrAbsentWhateverFailsPartWay) {
    struct Case {
        const char* name;
        ssize_t write_keeps;    // bytes the failing write takes; -1: all
        bool sync_fails;
        bool truncate_fails;
        bool failed_line_stays;  // as a whole line
        const char* fragment;    // left on a line of its own
    };
    static const Case* current;
    // A switch rather than a counter: the fakes read it but never lower it, so the test sets it to
    // 1 just around the append that is to fail.
    static int failures_left;
    // The fragment is what the 10 kept bytes spell, from the opening brace to the first digit of
    // the year. With a failed sync the whole line has been written, so if the cut fails too, it
    // stays as a complete record and not as a fragment.
    const Case cases[] = {
        {"short write", 10, false, false, false, ""},
        {"short write, cut fails", 10, false, true, false, "{\"time\":\"2"},
        {"failed sync", -1, true, false, false, ""},
        {"failed sync, cut fails", -1, true, true, true, ""},
    };
    TransferRecord first = delivered_record(), failing = delivered_record(), last = delivered_record();
    first.program = "O1";
    failing.program = "O2";
    last.program = "O3";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case compares the whole file, so nothing of the previous case may remain.
        std::filesystem::remove(path());
        current = &c;
        failures_left = 0;
        ASSERT_TRUE(append_transfer_record(path().c_str(), first).ok());
        failures_left = 1;
        os::system_calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
            if (failures_left == 0 || current->write_keeps < 0) return ::write(fd, data, size);
            return ::write(fd, data, static_cast<size_t>(current->write_keeps));
        };
        os::system_calls.fsync = [](int fd) {
            if (failures_left > 0 && current->sync_fails) {
                errno = EIO;
                return -1;
            }
            return ::fsync(fd);
        };
        os::system_calls.ftruncate = [](int fd, off_t length) {
            if (current->truncate_fails) {
                errno = EIO;
                return -1;
            }
            return ::ftruncate(fd, length);
        };
        // Starts as true so that the three cases expecting false pass only if the append really
        // sets it.
        bool written = true;
        EXPECT_FALSE(append_transfer_record(path().c_str(), failing, &written).ok());
        EXPECT_EQ(written, c.failed_line_stays) << "a line left in the file is synced again, never appended again";
        failures_left = 0;
        os::system_calls = os::real_system_calls();
        // This is how a caller has to use the flag: append again only when no whole line was left.
        // In the last case a second append would put O2 into the log twice.
        if (!written) {
            ASSERT_TRUE(append_transfer_record(path().c_str(), failing).ok());
        }
        ASSERT_TRUE(append_transfer_record(path().c_str(), last).ok());

        std::string expected = format_transfer_record(first);
        // The failed append leaves the fragment without a newline; the one expected here comes
        // from the retry, which closes the broken line before its own record.
        if (*c.fragment != '\0') expected += std::string(c.fragment) + "\n";
        expected += format_transfer_record(failing) + format_transfer_record(last);
        EXPECT_EQ(slurp(path()), expected);
    }
}

// A restart looks for a record where its note says it went: in the file of
// that identity, whatever logrotate renamed it to, and only whole lines.
TEST_F(TransferLog, ALineIsFoundByTheFilesIdentityWhereverItWasMoved) {
    ASSERT_TRUE(append_transfer_record(path().c_str(), delivered_record()).ok());
    TransferRecord sought = delivered_record();
    // Makes the sought line differ from the plain records each case writes to the log; otherwise
    // "never appended" would find a match.
    sought.queued_as = "outbox/0000000042-O0101.nc";
    const std::string line = format_transfer_record(sought);
    struct Case {
        const char* name;
        std::function<void()> after;  // what happens to the file once the note is taken
        bool found;
    };
    // In the rotated case the path leads to a new file without the line, so only a search by
    // identity finds it. The fragment lacks the closing brace and the newline. In the compressed
    // case the file is gone altogether, and the answer must be false, not an error.
    const Case cases[] = {
        {"appended", [&] { std::ofstream(path(), std::ios::app) << line; }, true},
        {"appended, then rotated",
         [&] {
             // The temporary stream closes at the end of the statement, so the line is in the file
             // before the rename.
             std::ofstream(path(), std::ios::app) << line;
             std::filesystem::rename(path(), dir_ / "transfers.log-20261216");
             std::ofstream(path()) << format_transfer_record(delivered_record());
         },
         true},
        {"never appended", [] {}, false},
        {"a fragment of it", [&] { std::ofstream(path(), std::ios::app) << line.substr(0, line.size() - 2); }, false},
        {"appended, then rotated and compressed",
         [&] {
             std::ofstream(path(), std::ios::app) << line;
             std::filesystem::remove(path());
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears renamed logs too, such as the one the rotated case leaves with the sought line in
        // it.
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(entry.path());
        std::ofstream(path()) << format_transfer_record(delivered_record());
        Result<TransferLogAppend> log = TransferLogAppend::open(path().c_str());
        ASSERT_TRUE(log.ok());
        // The place must be taken before after() runs, while the path still leads to the file
        // whose identity is to be remembered.
        const LogPlace place = log.value().place();
        c.after();
        Result<bool> holds = log_holds_line(path().c_str(), place, line);
        ASSERT_TRUE(holds.ok()) << holds.error().description();
        EXPECT_EQ(holds.value(), c.found);
    }
}

}  // namespace
}  // namespace ncbridge
