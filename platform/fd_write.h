#pragma once

#include <cstddef>
#include <string_view>

namespace kelvane::platform {

/// Writes all of s to fd, retrying after EINTR and short writes. Returns 0 when everything was written, else
/// the errno of the write that failed (what came before it stays written). `written`, when given, receives the
/// bytes written either way. Async-signal-safe: no allocation, no locks.
int WriteAllFd(int fd, std::string_view s, std::size_t* written = nullptr);

}  // namespace kelvane::platform
