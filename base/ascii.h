#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::base {

/// c with an ASCII capital letter made small; every other byte (UTF-8 included) as it is.
constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// s with its ASCII capital letters made small; every other byte as it is, whatever the locale.
std::string ToLowerAscii(std::string_view s);

/// Whether a and b are equal when ASCII letters are compared without case; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

/// Whether needle occurs in haystack, ASCII letters compared without case.
bool ContainsFold(std::string_view haystack, std::string_view needle);

/// Outside text as it may appear in a log line: control bytes written as \xNN and anything beyond max bytes cut,
/// with the full length noted, so that a peer can neither forge lines nor flood the log.
std::string LogText(std::string_view s, std::size_t max = 1024);

}  // namespace kelvane::base
