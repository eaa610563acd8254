#pragma once

#include <string_view>

namespace kelvane::http {

/// RFC 9110 5.6.2 tchar.
bool IsTokenChar(unsigned char c);
/// One or more tchar: what a method or a field name must be.
bool IsToken(std::string_view s);
/// RFC 9110 5.5: no control character other than HTAB and no DEL (bytes from 0x80 up pass as obs-text), so a
/// value can neither end its line nor hide bytes that a log or a peer reads differently.
bool ValidFieldValue(std::string_view s);
/// A request target that can go on a request line unchanged: not empty, no SP, control character, DEL or '#'.
bool ValidRequestTarget(std::string_view s);
/// s without the optional white space (SP, HTAB) at either end, as a field value or list element is read.
std::string_view TrimOWS(std::string_view s);
/// Whether the path of a request target (the part before '?') has a "." or ".." segment. "%2e" counts as a
/// dot and '\', "%2f" and "%5c" (any letter case) as segment separators, since targets decode them before
/// they resolve dot segments. Linear, no allocation.
bool HasDotSegment(std::string_view target);

}  // namespace kelvane::http
