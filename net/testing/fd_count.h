#pragma once

#include <chrono>
#include <cstddef>

namespace kelvane::testing {

/// Open descriptors of this process (entries of /proc/self/fd).
std::size_t OpenFdCount();

/// Polls until the descriptor count is at most `want` or the time-out passes; returns the last count.
/// Closing is asynchronous in places (tasks that finish after the test body), so leak checks poll.
std::size_t WaitFdCountAtMost(std::size_t want, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace kelvane::testing
