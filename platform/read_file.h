#pragma once

#include <string>

#include "base/result.h"

namespace kelvane::platform {

/// The whole content of the file at path. Fails with `SysError` ("open <path>: <reason>", "read <path>: ...").
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace kelvane::platform
