#pragma once

#include "base/error.h"

namespace kelvane::platform {

/// Makes fd the process's standard error (descriptor 2), so that everything written to standard error,
/// by the program's streams or by a crash report, lands there. fd itself stays open and owned by the caller.
base::Error RedirectStdErr(int fd);

}  // namespace kelvane::platform
