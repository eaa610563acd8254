#pragma once

#include <string>
#include <string_view>

#include "logging/logger.h"

namespace kelvane::jwt {

/// The package's logger, unit "JwtHelper".
const logging::LoggerPtr& log();

/// Outside text for a log line or error text: at most max bytes (then "..."), controls and bytes from 0x7f
/// up replaced by "?", so it can neither forge a line nor bloat one.
std::string printable(std::string_view s, std::size_t max = 64);

}  // namespace kelvane::jwt
