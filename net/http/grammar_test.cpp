#include "net/http/grammar.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::http {
namespace {

TEST(Grammar, TokensValuesAndTargets) {
    EXPECT_TRUE(IsToken("GET"));
    EXPECT_TRUE(IsToken("M-SEARCH"));
    EXPECT_TRUE(IsToken("x!#$%&'*+-.^_`|~9"));
    for (const std::string& bad : std::initializer_list<std::string>{"", "GET /x", "G\tET", "a:b", "a\"b", "(x)",
                                                                     std::string("a\0b", 3), "\x7f", "\xc3\xa9"}) {
        EXPECT_FALSE(IsToken(bad)) << bad;
    }

    EXPECT_TRUE(ValidFieldValue(""));
    EXPECT_TRUE(ValidFieldValue("a b\tc"));
    EXPECT_TRUE(ValidFieldValue("caf\xc3\xa9"));  // obs-text
    for (const std::string& bad :
         std::initializer_list<std::string>{"a\vb", "a\x7f", "\x01", "a\rb", "a\nb", std::string("a\0b", 3), "\x1f"}) {
        EXPECT_FALSE(ValidFieldValue(bad)) << bad;
    }

    // Printable bytes that clients send unencoded in queries pass.
    EXPECT_TRUE(ValidRequestTarget("/x?q=[a]{b}|c^d\"e<f>`"));
    EXPECT_TRUE(ValidRequestTarget("*"));
    EXPECT_TRUE(ValidRequestTarget("/caf\xc3\xa9"));
    for (const std::string& bad :
         std::initializer_list<std::string>{"", "/x?q=a%20b HTTP/1.0", "/a\tb", "/a\rb", "/a\nb",
                                            std::string("/a\0", 3), "/a\x7f", "/a\x01", "/a#frag"}) {
        EXPECT_FALSE(ValidRequestTarget(bad)) << bad;
    }
}

TEST(Grammar, DotSegments) {
    struct Case {
        const char* target;
        bool want;
    };
    const Case cases[] = {
        {"/kxm/allowed/../admin", true},
        {"/kxm/allowed/%2e%2e/admin", true},
        {"/kxm/allowed/%2E%2e/admin", true},
        {"/kxm/allowed/.%2e/admin", true},
        {"/kxm/allowed%2f..%2fadmin", true},
        {"/kxm/allowed%2F..%5Cadmin", true},
        {"/kxm/allowed\\..\\admin", true},
        {"/kxm/./x", true},
        {"/kxm/..", true},
        {"/kxm/%2e", true},
        {"/..", true},
        {"..", true},
        {"/kxm/a/..?x=1", true},
        {"/kxm/a/b", false},
        {"/kxm/...", false},
        {"/kxm/..a/b", false},
        {"/kxm/a../b", false},
        {"/kxm/.hidden", false},
        {"/kxm/file.tar.gz", false},
        {"/kxm/%2e%2e%2e", false},
        {"/kxm/%252e%252e/x", false},  // decodes once to "%2e%2e", a name
        {"/kxm/%2", false},
        {"/kxm/a?next=/../admin", false},  // the query is not a path
        {"/", false},
        {"*", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HasDotSegment(c.target), c.want) << c.target;
    }
}

}  // namespace
}  // namespace kelvane::http
