#include "base/utf8.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace kelvane::base {
namespace {

TEST(Utf8Test, DecodeAcceptsScalarValuesOnly) {
    struct Case {
        std::string_view bytes;
        std::size_t want;  // length, 0 for invalid
        char32_t rune;
    };
    const Case cases[] = {
        {"A", 1, U'A'},
        {"\xC3\xA9", 2, U'\u00E9'},
        {"\xE2\x82\xAC", 3, U'\u20AC'},
        {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
        {"\xC0\xAF", 0, 0},          // overlong "/"
        {"\xE0\x80\xAF", 0, 0},      // overlong, three bytes
        {"\xED\xA0\x80", 0, 0},      // surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\xE2\x82", 0, 0},          // truncated
        {"\xC3(", 0, 0},             // not a continuation byte
        {"\x80", 0, 0},              // stray continuation byte
    };
    for (const auto& c : cases) {
        char32_t r = 0;
        ASSERT_EQ(DecodeUtf8(c.bytes, 0, r), c.want) << HexEncode(c.bytes);
        if (c.want != 0) {
            EXPECT_EQ(r, c.rune) << HexEncode(c.bytes);
            std::string back;
            AppendUtf8(back, r);
            EXPECT_EQ(back, c.bytes);
        }
    }
}

}  // namespace
}  // namespace kelvane::base
