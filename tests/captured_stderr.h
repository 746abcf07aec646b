// Catches what the module under test writes to standard error, through the
// system-call seam; everything else is written as usual.
#pragma once

#include "base/os.h"

#include <unistd.h>

#include <mutex>
#include <string>

namespace ncbridge::testing {

class CapturedStderr {
public:
    CapturedStderr() {
        instance() = this;
        os::system_calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
            if (fd != STDERR_FILENO) return ::write(fd, data, size);
            std::lock_guard lock(instance()->mutex_);
            instance()->text_.append(static_cast<const char*>(data), size);
            return static_cast<ssize_t>(size);
        };
    }
    ~CapturedStderr() {
        os::system_calls.write = os::real_system_calls().write;
        instance() = nullptr;
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    // What was written so far, and forgets it.
    std::string take() {
        std::lock_guard lock(mutex_);
        std::string text;
        text.swap(text_);
        return text;
    }

private:
    static CapturedStderr*& instance() {
        static CapturedStderr* current = nullptr;
        return current;
    }

    std::mutex mutex_;
    std::string text_;
};

}  // namespace ncbridge::testing
