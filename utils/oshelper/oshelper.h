#pragma once

#include <string>

#include "base/error.h"

namespace kelvane::oshelper {

/// False only when the file system says that nothing exists at path; any other outcome, including errors
/// such as a denied permission, counts as existing.
bool PathExists(const std::string& path);

/// Creates the directory path with all missing parents (mode 0777 before the umask) unless `PathExists(path)`.
/// Errors read "mkdir PATH: REASON" ("mkdir /a/b: permission denied", "... not a directory").
base::Error MkdirAllIfNotExist(const std::string& path);

}  // namespace kelvane::oshelper
