#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvane::osutil {

/// The shortest lexically equivalent path: repeated separators, "." elements and ".." after a name are
/// removed; ".." at the root stays at the root; the empty path becomes ".".
std::string CleanPath(std::string_view path);
/// The non-empty elements joined with "/" and cleaned; empty if all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);
/// All but the last element, cleaned ("." for a bare name).
std::string DirName(std::string_view path);
/// The absolute path of the running executable.
base::Result<std::string> Executable();
/// The directory for temporary files: $TMPDIR, else "/tmp".
std::string TempDir();

}  // namespace kelvane::osutil
