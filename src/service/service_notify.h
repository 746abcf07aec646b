// Notifications to the service manager by the sd_notify protocol: one
// datagram of "NAME=value" lines to the socket named by NOTIFY_SOCKET. A
// program started without NOTIFY_SOCKET sends nothing.
#pragma once

#include "base/os.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ncbridge {

// Where notifications go; the monitor uses it, tests replace it.
class NotificationSink {
public:
    virtual ~NotificationSink() = default;
    // True when the datagram went out; false when there is no service
    // manager to tell or the message was dropped.
    virtual bool notify(std::string_view state) = 0;
    // How often the service manager wants WATCHDOG=1: half of WATCHDOG_USEC,
    // or nothing when no watchdog is set for this process.
    virtual std::optional<std::chrono::microseconds> watchdog_interval() const = 0;
};

class ServiceNotifier final : public NotificationSink {
public:
    // From NOTIFY_SOCKET (a path, or "@name" for an abstract socket),
    // WATCHDOG_USEC and WATCHDOG_PID.
    static ServiceNotifier from_environment();
    // The same from given values (null for unset); `self` is this process's id.
    static ServiceNotifier from_values(const char* notify_socket, const char* watchdog_usec,
                                       const char* watchdog_pid, pid_t self);

    // Never blocks: a datagram that does not fit the socket's queue is
    // dropped. A socket that cannot be reached is reported once on standard
    // error and not tried again.
    bool notify(std::string_view state) override;
    std::optional<std::chrono::microseconds> watchdog_interval() const override { return watchdog_interval_; }

    bool enabled() const { return !address_.empty(); }

private:
    ServiceNotifier() = default;
    void give_up(std::string_view why);

    std::string name_;     // as given in NOTIFY_SOCKET, for messages
    std::string address_;  // sun_path bytes; a leading NUL for an abstract name
    os::FileDescriptor socket_;
    std::optional<std::chrono::microseconds> watchdog_interval_;
};

}  // namespace ncbridge
