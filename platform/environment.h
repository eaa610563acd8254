#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvane::platform {

/// Looks up one environment variable; nullopt when it is not set. Tests pass their own.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

/// The process environment.
std::optional<std::string> ProcessGetenv(const std::string& name);

/// The folder that stands for the roaming application data of the user ("%AppData%"): $APPDATA if set and
/// not empty, else $XDG_DATA_HOME if it is an absolute path, else $HOME/.local/share. Fails when none of
/// them gives a folder.
base::Result<std::string> AppDataDir(const Getenv& getenv = ProcessGetenv);

/// Expands the %NAME% references of text like the environment expansion of the other platform: %AppData%
/// (any letter case) becomes `AppDataDir()`, any other set variable its value; a reference to an unset
/// variable and a lone "%" stay as written. Fails only when text refers to %AppData% and `AppDataDir` fails.
base::Result<std::string> ExpandEnvironmentStrings(std::string_view text, const Getenv& getenv = ProcessGetenv);

}  // namespace kelvane::platform
