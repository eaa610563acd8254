#pragma once

#include <string>
#include <string_view>

#include "net/http/http.h"

namespace kelvane::handler {

/// Masks the credentials in a text of CR LF separated header lines. An "Authorization", "X-Authorization" or
/// "Proxy-Authorization" line keeps its name and scheme word ("Authorization: Bearer ***"); a "Cookie" or
/// "Set-Cookie" line keeps only its name ("Cookie: ***"). Names match without regard to letter case; every
/// other line is unchanged.
std::string redactAuthToken(std::string_view text);

/// The masked form of one header value, as `redactAuthToken` would show it in a "name: value" line.
std::string redactHeaderValue(std::string_view name, std::string_view value);

/// The request head as an HTTP/1.1 dump shows it (request line, Host, the headers sorted by name, no body),
/// trimmed of CR, LF and blanks at both ends and with its credentials masked by `redactAuthToken`.
std::string DumpRequestHead(const http::Request& req);

}  // namespace kelvane::handler
