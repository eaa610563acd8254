#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace kelvane::platform {

/// The default bound: far above any configuration, report or certificate file the program reads.
inline constexpr std::size_t kReadFileLimit = 16 << 20;

/// The whole content of the file at path, which may hold at most limit bytes (a file's size is not trusted: it
/// may be a pipe or a device). Fails with `SysError` ("open <path>: <reason>", "read <path>: ...") or
/// "read <path>: larger than <limit> bytes".
base::Result<std::string> ReadFile(const std::string& path, std::size_t limit = kReadFileLimit);

}  // namespace kelvane::platform
