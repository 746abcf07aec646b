/*
 * Builds a notifier from environment values and sends each state as one datagram to the service
 * manager's socket. The name is checked and turned into address bytes once, up front; the socket
 * is opened by the first send and then kept. A non-empty address_ is the switch that each send
 * tests first. A full queue costs one message, whereas a lasting error clears the address and ends
 * notifications for this object.
 */
#include "service/service_notify.h"

#include "base/console.h"
#include "base/fatal.h"

#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace ncbridge {
namespace {

// The whole text must be the number: "30s", " 30", "+30" and a value too large for the type all
// give nothing.
template <class Number>
std::optional<Number> parse_number(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    const char* end = text + std::strlen(text);
    Number value{};
    auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

ServiceNotifier ServiceNotifier::from_environment() {
    return from_values(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"),
                       ::getpid());
}

ServiceNotifier ServiceNotifier::from_values(const char* notify_socket, const char* watchdog_usec,
                                             const char* watchdog_pid, pid_t self) {
    ServiceNotifier notifier;
    if (notify_socket == nullptr || *notify_socket == '\0') return notifier;
    notifier.name_ = notify_socket;

    // The watchdog is this process's when WATCHDOG_PID is unset or names it.
    std::optional<uint64_t> usec = parse_number<uint64_t>(watchdog_usec);
    std::optional<pid_t> pid = parse_number<pid_t>(watchdog_pid);
    // A WATCHDOG_PID that is set but unreadable counts as another process's, so no interval is
    // set.
    bool ours = watchdog_pid == nullptr || (pid && *pid == self);
    if (usec && *usec > 0 && ours) {
        notifier.watchdog_interval_ = std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*usec / 2));
    }

    std::string_view name(notify_socket);
    if (name.front() != '/' && name.front() != '@') {
        notifier.give_up("not a socket path");
        return notifier;
    }
    // A path needs room for its terminating NUL, an abstract name does not.
    const size_t room = sizeof(sockaddr_un{}.sun_path) - (name.front() == '/' ? 1 : 0);
    // With the 108 bytes sun_path has on Linux, a path may take 107 and an abstract name, its "@"
    // included, all 108.
    if (name.size() > room) {
        notifier.give_up("name too long");
        return notifier;
    }
    notifier.address_ = name;
    // The NUL replaces the "@" without changing the length; notify tells the two kinds of address
    // apart by this first byte.
    if (name.front() == '@') notifier.address_[0] = '\0';
    return notifier;
}

void ServiceNotifier::give_up(std::string_view why) {
    console::err("NOTIFY_SOCKET=" + quote_text(name_) + ": " + std::string(why) +
                 "; no notifications go to the service manager\n");
    // Emptying the address makes enabled() false, so later calls return before reaching the socket
    // and the message above is not repeated.
    address_.clear();
    socket_.reset();
}

bool ServiceNotifier::notify(std::string_view state) {
    if (!enabled()) return false;
    if (!socket_.is_open()) {
        int fd = os::system_calls.socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            give_up(std::strerror(errno));
            return false;
        }
        socket_ = os::FileDescriptor(fd);
    }
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    // Fits because from_values bounded the length; the zeroed struct supplies a path's closing
    // NUL.
    std::memcpy(to.sun_path, address_.data(), address_.size());
    // An abstract name is exactly as long as given; a path ends at its NUL.
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                       (address_.front() == '\0' ? 0 : 1));
    for (;;) {
        ssize_t sent = os::system_calls.sendto(socket_.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                               reinterpret_cast<const sockaddr*>(&to), size);
        if (sent >= 0) return true;
        if (errno == EINTR) continue;
        // A full queue is the manager being busy: this message is dropped,
        // the next one carries the state again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
        give_up(std::strerror(errno));
        return false;
    }
}

}  // namespace ncbridge
