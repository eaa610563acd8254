#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace kelvane::net {

/// Splits "host:port", "[v6]:port" into host (without brackets) and port. Errors read like
/// "address h: missing port in address" and "address a:b:c: too many colons in address".
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

/// "host:port", with brackets around a host that contains a colon (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace kelvane::net
