#include "text_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ncbridge {
namespace {

class TextFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ncbridge-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

TEST_F(TextFileTest, ReadsTheWholeTextOfEverySize) {
    // Around the size hint and the growth steps of the read buffer.
    for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{1} << 20}) {
        std::string text(size, 'G');
        for (size_t i = 0; i < size; i += 7) text[i] = '\n';
        ASSERT_TRUE(write_file(path("temp.txt").c_str(), text).ok());
        Result<std::string> read = read_text_file(path("temp.txt").c_str());
        ASSERT_TRUE(read.ok()) << read.error().description();
        EXPECT_EQ(read.value(), text) << size;
    }
}

TEST_F(TextFileTest, RefusesWhatIsNotAPlainTextFile) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    Result<std::string> fifo = read_text_file(path("fifo").c_str());
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error().description(), path("fifo") + ": not a regular file");

    // A FIFO without a reader is an error, not a wait.
    Status to_fifo = write_file(path("fifo").c_str(), "x");
    ASSERT_FALSE(to_fifo.ok());
    EXPECT_EQ(to_fifo.error().description(), path("fifo") + ": No such device or address");

    // A link planted under the file's name is not followed.
    std::ofstream(path("elsewhere")) << "kept";
    std::filesystem::create_symlink(path("elsewhere"), path("temp.txt"));
    Status through_link = write_file(path("temp.txt").c_str(), "overwritten");
    ASSERT_FALSE(through_link.ok());
    EXPECT_EQ(through_link.error().description(), path("temp.txt") + ": Too many levels of symbolic links");
    std::stringstream kept;
    kept << std::ifstream(path("elsewhere")).rdbuf();
    EXPECT_EQ(kept.str(), "kept");
}

TEST_F(TextFileTest, ChecksUtf8StrictlyAndNamesTheFirstBadByte) {
    struct Case {
        std::string bytes;
        std::string at;  // where the error puts the first bad byte; empty for valid text
    };
    for (const Case& c : {Case{"%\nO1 (\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\xa7)\n%", ""}, Case{std::string("a\0b", 3), ""},
                          Case{"\xc0\xaf", "line 1, column 1 (byte 0xc0)"},          // overlong '/'
                          Case{"\xe0\x80\xaf", "line 1, column 1 (byte 0xe0)"},      // overlong, three bytes
                          Case{"\xed\xa0\x80", "line 1, column 1 (byte 0xed)"},      // surrogate
                          Case{"\xf4\x90\x80\x80", "line 1, column 1 (byte 0xf4)"},  // above U+10FFFF
                          Case{"abcdefgh\xc3", "line 1, column 9 (byte 0xc3)"},      // cut short at the end
                          Case{"\x80", "line 1, column 1 (byte 0x80)"}, Case{"\xff", "line 1, column 1 (byte 0xff)"},
                          // Columns count characters, not bytes; a cut sequence
                          // is bad from its first byte on.
                          Case{"%\nO1 (\xc3\xa9t\xc3\xa9)\n\xe2\x82X\n", "line 3, column 1 (byte 0xe2)"},
                          Case{"ab\r\n\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\xa7xy\xfe\n", "line 2, column 6 (byte 0xfe)"}}) {
        const std::string file = path("temp.txt");
        ASSERT_TRUE(write_file(file.c_str(), c.bytes).ok());
        Result<std::string> read = read_text_file(file.c_str());
        EXPECT_EQ(read.ok(), c.at.empty()) << ::testing::PrintToString(c.bytes);
        if (!read.ok()) {
            EXPECT_EQ(read.error().kind(), Error::Kind::invalid_utf8);
            EXPECT_EQ(read.error().description(), file + ": not valid UTF-8 at " + c.at);
        }
    }
}

}  // namespace
}  // namespace ncbridge
