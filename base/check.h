#pragma once

#include <string_view>

namespace kelvane::base {

/// Writes "fatal: <msg>" with the failed condition and its place to standard error and aborts the process. Only for
/// invariants that break through a programming fault (or a library that cannot be set up); never for outside input.
[[noreturn]] void CheckFailed(const char* cond, const char* file, int line, std::string_view msg);

}  // namespace kelvane::base

/// Stops the process with `msg` when `cond` is false. `msg` (anything a std::string_view can be made from) is only
/// evaluated when the check fails, so it may be built with base::Sprintf.
#define KELVANE_CHECK(cond, msg)                                            \
    do {                                                                    \
        if (!(cond)) [[unlikely]] {                                         \
            ::kelvane::base::CheckFailed(#cond, __FILE__, __LINE__, (msg)); \
        }                                                                   \
    } while (false)
