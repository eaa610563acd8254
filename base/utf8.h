#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::base {

/// Decodes the UTF-8 sequence that starts at s[i] (i < s.size()) into r and returns its length, 1 to 4; returns
/// 0 when the bytes there are not valid UTF-8: a stray or truncated sequence, an overlong form, a surrogate or a
/// value past U+10FFFF.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& r);

/// Appends the code point r (at most U+10FFFF) to out in UTF-8.
void AppendUtf8(std::string& out, char32_t r);

}  // namespace kelvane::base
