// Notifications to the service manager, against real datagram sockets.
#include "service/service_notify.h"

#include "captured_stderr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace ncbridge {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A datagram socket standing in for the service manager's, bound to a path
// or, for a name starting with '@', to an abstract name.
class ManagerSocket {
public:
    // The name must not be empty and has to fit in sun_path. The zeroed address supplies the
    // terminating NUL that a path needs.
    explicit ManagerSocket(const std::string& name) : name_(name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') address.sun_path[0] = '\0';
        // A path is counted with its terminating NUL. For an abstract name every counted byte
        // belongs to the name, so one byte more would bind a different address: "@ab" counts 3
        // bytes, the NUL and "ab".
        auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // bind is recorded and the test runs on.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0) ADD_FAILURE() << std::strerror(errno);
    }
    ~ManagerSocket() {
        ::close(fd_);
        // Closing a bound socket leaves its file behind, while an abstract name goes away with the
        // socket.
        if (name_[0] == '/') ::unlink(name_.c_str());
    }
    // The next datagram; the test fails rather than waiting for ever.
    std::string receive() {
        timeval limit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[4096];
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        // A timeout or error gives a text that equals none of the messages the tests expect, so
        // the comparison in the test fails.
        return got < 0 ? "<nothing>" : std::string(buffer, static_cast<size_t>(got));
    }

private:
    std::string name_;
    int fd_;
};

class ServiceNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
        char pattern[] = "/tmp/ncbridge-notify-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    testing::CapturedStderr stderr_;
};

TEST_F(ServiceNotifierTest, SendsEachStateAsOneDatagramToAPathOrAnAbstractName) {
    // The process ID keeps the abstract name apart from that of a test run going on at the same
    // time, as no temporary directory does so for it.
    for (const std::string& name :
         {(dir_ / "notify").string(), "@ncbridge-notify-test-" + std::to_string(::getpid())}) {
        ManagerSocket manager(name);
        ServiceNotifier notifier = ServiceNotifier::from_values(name.c_str(), nullptr, nullptr, ::getpid());
        EXPECT_TRUE(notifier.enabled());
        // Both messages are sent before either is read. Each recv takes one datagram, so joined,
        // reordered or trimmed messages would fail the comparisons below.
        EXPECT_TRUE(notifier.notify("READY=1\nSTATUS=listening on /dev/ttyUSB0\n"));
        EXPECT_TRUE(notifier.notify("WATCHDOG=1"));
        EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=listening on /dev/ttyUSB0\n") << name;
        EXPECT_EQ(manager.receive(), "WATCHDOG=1") << name;
    }
    EXPECT_EQ(stderr_.take(), "");
}

TEST_F(ServiceNotifierTest, WithoutNotifySocketNothingIsSentOrSaid) {
    // The cast gives both list elements the same type; a bare nullptr beside "" would leave the
    // list's type undeducible.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        // With a socket name these values would give an interval of 1 s, so the missing name alone
        // accounts for the nullopt below.
        ServiceNotifier notifier = ServiceNotifier::from_values(name, "2000000", nullptr, ::getpid());
        EXPECT_FALSE(notifier.enabled());
        EXPECT_FALSE(notifier.notify("READY=1"));
        EXPECT_EQ(notifier.watchdog_interval(), std::nullopt) << "a watchdog needs somewhere to ping";
    }
    EXPECT_EQ(stderr_.take(), "");
}

TEST_F(ServiceNotifierTest, WatchdogIntervalIsHalfOfWatchdogUsecForThisProcessOnly) {
    struct Case {
        const char* usec;
        const char* pid;
        std::optional<std::chrono::microseconds> interval;
    };
    const std::string self = std::to_string(::getpid());
    // Half is taken in whole microseconds, rounded down: "3" gives 1. A process ID that is no
    // number counts as another process, and zero, a sign or a unit after the number gives no
    // interval.
    const Case cases[] = {
        {"120000000", nullptr, 60s},
        {"3", nullptr, 1us},
        {"2000000", self.c_str(), 1s},
        {"2000000", "1", std::nullopt},  // meant for another process
        {"2000000", "x", std::nullopt},
        {"0", nullptr, std::nullopt},
        {"", nullptr, std::nullopt},
        {"-5", nullptr, std::nullopt},
        {"2s", nullptr, std::nullopt},
        {nullptr, nullptr, std::nullopt},
    };
    // No socket is bound to this path: the interval is worked out from the values without a
    // manager listening.
    const std::string name = (dir_ / "notify").string();
    for (const Case& c : cases) {
        ServiceNotifier notifier = ServiceNotifier::from_values(name.c_str(), c.usec, c.pid, ::getpid());
        EXPECT_EQ(notifier.watchdog_interval(), c.interval) << (c.usec ? c.usec : "unset") << " " << (c.pid ? c.pid : "");
    }
}

TEST_F(ServiceNotifierTest, ASocketThatCannotBeReachedIsReportedOnceAndLeftAlone) {
    struct Case {
        std::string name;
        const char* why;
    };
    // The first two names fail on what lies at the path, the third starts with neither '/' nor
    // '@', and the last has 201 characters, more than sun_path holds on Linux.
    const Case cases[] = {
        {(dir_ / "missing").string(), "No such file or directory"},
        {dir_.string(), "Connection refused"},  // a directory, not a socket
        {"relative/notify", "not a socket path"},
        {"/" + std::string(200, 'n'), "name too long"},
    };
    for (const Case& c : cases) {
        ServiceNotifier notifier = ServiceNotifier::from_values(c.name.c_str(), nullptr, nullptr, ::getpid());
        EXPECT_FALSE(notifier.notify("READY=1"));
        EXPECT_FALSE(notifier.notify("STATUS=still here"));
        const std::string said = stderr_.take();
        EXPECT_THAT(said, HasSubstr("NOTIFY_SOCKET=\"" + c.name + "\": ")) << said;
        EXPECT_THAT(said, HasSubstr(c.why)) << said;
        // The count covers both notify calls above, so the second must fail without a further
        // line.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_FALSE(notifier.enabled());
    }
}

TEST_F(ServiceNotifierTest, AFullQueueDropsMessagesWithoutWaitingOrGivingUp) {
    const std::string name = (dir_ / "notify").string();
    ManagerSocket manager(name);
    ServiceNotifier notifier = ServiceNotifier::from_values(name.c_str(), nullptr, nullptr, ::getpid());
    // Nobody reads: the queue fills up, and each further send returns at once.
    int dropped = 0;
    // The loop ends at the tenth refused message; the bound of 100000 ends it if none is refused.
    // A send that blocked would hang here, since the reader is this same thread.
    for (int i = 0; i < 100000 && dropped < 10; ++i) dropped += notifier.notify("STATUS=" + std::to_string(i)) ? 0 : 1;
    EXPECT_EQ(dropped, 10);
    // The oldest message is still first in the queue, so it is the new ones that are dropped.
    EXPECT_EQ(manager.receive(), "STATUS=0");
    // Unlike an unreachable socket, a full queue leaves the notifier enabled, so later messages
    // can get through once the manager reads again.
    EXPECT_TRUE(notifier.enabled());
    EXPECT_EQ(stderr_.take(), "");
}

}  // namespace
}  // namespace ncbridge
