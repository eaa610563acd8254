#include "base/ascii.h"

#include <gtest/gtest.h>

namespace kelvane::base {
namespace {

TEST(AsciiTest, EqualFoldFoldsOnlyAsciiLetters) {
    struct Case {
        std::string_view a, b;
        bool want;
    };
    const Case cases[] = {
        {"", "", true},         {"Content-Length", "content-LENGTH", true},
        {"abc", "abcd", false}, {"@[`{", "@[`{", true},
        {"@", "`", false},                                        // neighbours of the letter ranges are not letters
        {"[", "{", false},      {"\xC3\x84", "\xC3\xA4", false},  // non-ASCII letters keep their case
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " ~ " << c.b;
    }
}

TEST(AsciiTest, ContainsFoldFindsAnywhere) {
    struct Case {
        std::string_view haystack, needle;
        bool want;
    };
    const Case cases[] = {
        {"keep-alive, Close", "close", true},
        {"CHUNKED", "chunked", true},
        {"gzip, chunked", "chunked", true},
        {"chunke", "chunked", false},
        {"", "", true},
        {"x", "", true},
        {"", "x", false},
        {"clos e", "close", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ContainsFold(c.haystack, c.needle), c.want) << c.haystack << " / " << c.needle;
    }
}

TEST(AsciiTest, ToLowerAsciiKeepsOtherBytes) {
    EXPECT_EQ(ToLowerAscii(std::string_view("HTTPS://Ex\xC3\x84mple-Z@[")), "https://ex\xC3\x84mple-z@[");
    EXPECT_EQ(ToLowerAscii('Q'), 'q');
    EXPECT_EQ(ToLowerAscii('\xC4'), '\xC4');
}

}  // namespace
}  // namespace kelvane::base
