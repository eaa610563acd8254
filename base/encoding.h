#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvane::base {

/// The four base64 forms of RFC 4648: standard or URL-safe alphabet, with "=" padding or without ("Raw").
enum class Base64 { Std, URL, RawStd, RawURL };

/// Bytes (held in a string or a byte span) as base64 text.
std::string Base64Encode(std::string_view data, Base64 form = Base64::Std);
std::string Base64Encode(std::span<const std::uint8_t> data, Base64 form = Base64::Std);

/// Decodes base64 text of the given form. Line breaks ("\r", "\n") are skipped; any other byte outside the
/// alphabet, padding where the form has none, missing or misplaced padding fail with
/// "illegal base64 data at input byte N" (N counts from 0 in the input).
Result<std::string> Base64Decode(std::string_view text, Base64 form = Base64::Std);

/// Bytes as hexadecimal text, two digits a byte: lower-case ("0aff") or upper-case ("0AFF").
std::string HexEncode(std::string_view data);
std::string HexEncode(std::span<const std::uint8_t> data);
std::string HexEncodeUpper(std::string_view data);
std::string HexEncodeUpper(std::span<const std::uint8_t> data);

/// The value of one hexadecimal digit of either case (0 to 15), or -1 for any other byte.
int HexDigitValue(char c);

/// Decodes hexadecimal text of either case. Fails with "odd length hex string" or
/// "illegal hex data at input byte N".
Result<std::string> HexDecode(std::string_view text);

}  // namespace kelvane::base
