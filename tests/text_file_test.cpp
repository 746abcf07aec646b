#include "base/text_file.h"

#include "temporary_names.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ncbridge {
namespace {

class TextFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ncbridge-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        os::system_calls = os::real_system_calls();
        std::filesystem::remove_all(dir_);
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

TEST_F(TextFileTest, ReadsTheWholeTextOfEverySize) {
    // Around the size hint and the growth steps of the read buffer.
    for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{1} << 20}) {
        std::string text(size, 'G');
        for (size_t i = 0; i < size; i += 7) text[i] = '\n';
        ASSERT_TRUE(replace_file(path("temp.txt"), text, Durability::visible).ok());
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

}

// A file is written whole under a temporary name and renamed into place, so
// whatever was planted under its name is replaced, never written through.
TEST_F(TextFileTest, ReplacesWhatWasPlantedUnderTheNameWithoutWritingThroughIt) {
    std::ofstream(path("elsewhere")) << "kept";
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(path("elsewhere"), path("symbolic"));
    ASSERT_EQ(::link(path("elsewhere").c_str(), path("hard").c_str()), 0);
    for (const char* name : {"fifo", "symbolic", "hard"}) {
        ASSERT_TRUE(replace_file(path(name), "new text", Durability::durable).ok()) << name;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path(name)))) << name;
        std::stringstream text;
        text << std::ifstream(path(name)).rdbuf();
        EXPECT_EQ(text.str(), "new text") << name;
    }
    std::stringstream kept;
    kept << std::ifstream(path("elsewhere")).rdbuf();
    EXPECT_EQ(kept.str(), "kept");
    EXPECT_EQ(std::filesystem::hard_link_count(path("elsewhere")), 1u);
}

// A write that fails leaves the earlier file whole and no temporary file.
TEST_F(TextFileTest, AFailedReplacementLeavesTheEarlierFile) {
    std::ofstream(path("temp.txt")) << "earlier";
    std::filesystem::create_directory(path("sub"));
    std::filesystem::create_directory(path("sub/temp.txt"));
    Status into_directory = replace_file(path("sub/temp.txt"), "new", Durability::visible);
    ASSERT_FALSE(into_directory.ok());
    EXPECT_EQ(into_directory.error().description(), path("sub/temp.txt") + ": Is a directory");

    os::system_calls.write = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    Status full = replace_file(path("temp.txt"), "new", Durability::durable);
    os::system_calls = os::real_system_calls();
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(testing::without_unique_parts(full.error().description()),
              path(".ncbridge-temp.txt.tmp") + ": No space left on device");
    std::stringstream text;
    text << std::ifstream(path("temp.txt")).rdbuf();
    EXPECT_EQ(text.str(), "earlier");
    for (const char* folder : {".", "sub"}) {
        for (const auto& entry : std::filesystem::directory_iterator(path(folder))) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".ncbridge-")) << entry.path();
        }
    }
}

// A caller that queues what it wrote must know whether the name is there:
// after the rename only the folder's sync can still fail.
TEST_F(TextFileTest, ACommitTellsARenamedFileFromOneThatWasNot) {
    static int failing_fsync_of;  // 1: the file's, 2: the folder's
    os::system_calls.fsync = [](int fd) -> int {
        struct stat info {};
        const bool folder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
        if (failing_fsync_of == (folder ? 2 : 1)) {
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    };
    for (int failing : {1, 2}) {
        failing_fsync_of = failing;
        Result<ReplacementFile> file = ReplacementFile::create(path("program.nc"));
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file.value().write("text").ok());
        EXPECT_FALSE(file.value().in_place());
        Status committed = file.value().commit(Durability::durable);
        ASSERT_FALSE(committed.ok());
        EXPECT_EQ(testing::without_unique_parts(committed.error().description()),
                  (failing == 1 ? path(".ncbridge-program.nc.tmp") : dir_.string()) + ": Input/output error");
        EXPECT_EQ(file.value().in_place(), failing == 2);
        EXPECT_EQ(std::filesystem::exists(path("program.nc")), failing == 2);
    }
}

// In a folder others may write to, a temporary file is always one of the
// bridge's own making, under a name never used before: a file planted under
// the name it picks is passed over and left as it is, never written
// through, so no one holds a descriptor into the text it writes.
std::vector<std::string> temporaries_opened;
bool plant_next = false;

int planting_open(const char* path, int flags, mode_t mode) {
    const std::string name = std::filesystem::path(path).filename().string();
    if (name.starts_with(".ncbridge-")) {
        temporaries_opened.push_back(name);
        EXPECT_EQ(flags & (O_CREAT | O_EXCL | O_NOFOLLOW), O_CREAT | O_EXCL | O_NOFOLLOW) << name;
        if (plant_next) {
            plant_next = false;
            std::ofstream(path) << "planted";
        }
    }
    return ::open(path, flags, mode);
}

TEST_F(TextFileTest, TemporaryFilesAreTheirOwnUnderNamesNeverUsedBefore) {
    os::system_calls.open = planting_open;
    temporaries_opened.clear();
    plant_next = true;
    for (const char* text : {"first", "second", "third"}) {
        ASSERT_TRUE(replace_file(path("temp.txt"), text, Durability::durable).ok());
        std::stringstream read;
        read << std::ifstream(path("temp.txt")).rdbuf();
        EXPECT_EQ(read.str(), text);
    }
    ASSERT_EQ(temporaries_opened.size(), 4u) << "the planted name is passed over";
    std::vector<std::string> names = temporaries_opened;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "no name is used twice";
    std::stringstream planted;
    planted << std::ifstream(path(temporaries_opened[0].c_str())).rdbuf();
    EXPECT_EQ(planted.str(), "planted");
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
        ASSERT_TRUE(replace_file(file, c.bytes, Durability::visible).ok());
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
