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

/// Whether host (without port or brackets) names this machine's loopback: "localhost" (any letter case), an
/// IPv4 address in 127.0.0.0/8, "::1", or an IPv4-mapped IPv6 address of 127.0.0.0/8. Names are not resolved.
bool IsLoopbackHost(std::string_view host);

}  // namespace kelvane::net
