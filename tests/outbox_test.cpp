// The outbox as the two sides of the bridge use it, and as a crash and a
// restart leave it.
#include "outbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ncbridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ncbridge-outbox-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    std::unique_ptr<Outbox> open() {
        Result<std::unique_ptr<Outbox>> opened = Outbox::open(root_.string());
        EXPECT_TRUE(opened.ok()) << opened.error().description();
        return opened ? std::move(opened).value() : nullptr;
    }

    fs::path root_;
};

TEST_F(OutboxTest, DeliversOldestFirstAndKeepsWhatWasDeliveredOrRejected) {
    auto outbox = open();
    ASSERT_TRUE(outbox);
    EXPECT_EQ(outbox->put("%\nO1\n%", std::string("O1")).value(), "outbox/0000000001-O1.nc");
    EXPECT_EQ(outbox->put("no name", std::nullopt).value(), "outbox/0000000002.nc");
    EXPECT_EQ(outbox->put("%\n<A/../B>\n%", std::string("<A/../B>")).value(), "outbox/0000000003-A..B.nc")
        << "a name never leaves its folder";
    EXPECT_EQ(outbox->keep_rejected("raw\xff", std::string("O9")).value(), "rejected/0000000004-O9.raw");
    EXPECT_EQ(slurp(root_ / "rejected/0000000004-O9.raw"), "raw\xff");
    EXPECT_EQ(outbox->waiting(), 3u);

    EXPECT_EQ(outbox->wait_for_oldest(0ms), (root_ / "outbox/0000000001-O1.nc").string());
    EXPECT_EQ(outbox->archive_oldest(1000).value(), "archive/0000000001-O1.nc");
    EXPECT_EQ(slurp(root_ / "archive/0000000001-O1.nc"), "%\nO1\n%");
    EXPECT_EQ(outbox->wait_for_oldest(0ms), (root_ / "outbox/0000000002.nc").string());
    EXPECT_EQ(outbox->reject_oldest().value(), "rejected/0000000002.nc");
    EXPECT_EQ(outbox->wait_for_oldest(0ms), (root_ / "outbox/0000000003-A..B.nc").string());
    EXPECT_EQ(outbox->archive_oldest(0).value(), "") << "a retention of 0 keeps nothing";
    EXPECT_EQ(outbox->waiting(), 0u);
    EXPECT_TRUE(names_in(root_ / "outbox").empty());
    EXPECT_EQ(names_in(root_ / "archive"), std::vector<std::string>{"0000000001-O1.nc"});
}

TEST_F(OutboxTest, ArchiveKeepsTheNewestUpToItsRetention) {
    auto outbox = open();
    ASSERT_TRUE(outbox);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(outbox->put("text", std::nullopt).ok());
        ASSERT_TRUE(outbox->archive_oldest(3).ok());
    }
    EXPECT_EQ(names_in(root_ / "archive"),
              (std::vector<std::string>{"0000000003.nc", "0000000004.nc", "0000000005.nc"}));
}

TEST_F(OutboxTest, ARestartTakesUpWhereTheLastRunStoppedAndRemovesItsLitter) {
    {
        auto outbox = open();
        ASSERT_TRUE(outbox);
        ASSERT_TRUE(outbox->put("first", std::string("O1")).ok());
        ASSERT_TRUE(outbox->put("second", std::string("O2")).ok());
        ASSERT_TRUE(outbox->archive_oldest(1000).ok());
        ASSERT_TRUE(outbox->put("third", std::string("O3")).ok());
    }
    // What a crash in the middle of a write leaves.
    std::ofstream(root_ / "outbox" / ".ncbridge-0000000009-O9.nc.tmp") << "half";
    std::ofstream(root_ / ".ncbridge-temp.txt.tmp") << "half";
    auto outbox = open();
    ASSERT_TRUE(outbox);
    EXPECT_EQ(outbox->waiting(), 2u);
    EXPECT_EQ(outbox->wait_for_oldest(0ms), (root_ / "outbox/0000000002-O2.nc").string());
    EXPECT_FALSE(fs::exists(root_ / ".ncbridge-temp.txt.tmp"));
    EXPECT_EQ(outbox->put("fourth", std::nullopt).value(), "outbox/0000000004.nc") << "numbers are never reused";
    EXPECT_EQ(names_in(root_ / "outbox"),
              (std::vector<std::string>{"0000000002-O2.nc", "0000000003-O3.nc", "0000000004.nc"}));
}

TEST_F(OutboxTest, TheDeliveringSideWaitsForTheReceivingSideOrForTheStop) {
    auto outbox = open();
    ASSERT_TRUE(outbox);
    EXPECT_EQ(outbox->wait_for_oldest(10ms), std::nullopt);
    std::thread receiving([&] {
        std::this_thread::sleep_for(50ms);
        (void)outbox->put("late", std::nullopt);
    });
    EXPECT_EQ(outbox->wait_for_oldest(60s), (root_ / "outbox/0000000001.nc").string());
    receiving.join();

    std::thread stopping([&] {
        std::this_thread::sleep_for(50ms);
        outbox->stop();
    });
    EXPECT_TRUE(outbox->sleep_unless_stopped(60s));
    stopping.join();
    EXPECT_EQ(outbox->wait_for_oldest(60s), std::nullopt) << "nothing is handed out once stopped";
}

TEST_F(OutboxTest, AFolderThatCannotBeMadeIsAnError) {
    std::ofstream(root_ / "outbox") << "a file in the way";
    Result<std::unique_ptr<Outbox>> opened = Outbox::open(root_.string());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().description(), (root_ / "outbox").string() + ": Not a directory");
}

}  // namespace
}  // namespace ncbridge
