#pragma once

#include "platform/environment.h"

namespace kelvane::snap {

/// True inside a snap package: SNAP_USER_DATA is set and not empty, and VSCODE_PID is not set at all
/// (a development session started from the editor inside a snap is not a snap environment).
bool SnapEnvironment(const platform::Getenv& getenv = platform::ProcessGetenv);

}  // namespace kelvane::snap
