// What the system tells of a bridge beyond the files it writes: whether a
// bridge holds the lock of its working directory, and how much room is left
// where it writes. Looking never takes the lock: a bridge starting at that
// moment must not fail because someone looked.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ncbridge::status {

enum class LockState { held, free, unknown };

// The locks the kernel lists in /proc/locks; none when it cannot be read.
std::optional<std::string> kernel_locks();

// Whether the lock file in `working_directory` is locked, from the kernel's
// list of locks (as kernel_locks() returns it): unknown when the list or the
// file cannot be read, or when there is no lock file (no bridge ever ran
// there).
LockState lock_state(const std::string& working_directory, const std::optional<std::string>& locks);

// Below this much free space a file system counts as full: the bridge can
// no longer rewrite its files there.
inline constexpr uint64_t low_free_space = 1024 * 1024;

// "1.5 MiB", "512 KiB", "0 B".
std::string byte_size(uint64_t bytes);

}  // namespace ncbridge::status
