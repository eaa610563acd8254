#include "net/http/http.h"

#include <gtest/gtest.h>

namespace kelvane::http {
namespace {

TEST(CanonicalHeaderKey, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"content-type", "Content-Type"},
        {"CONTENT-LENGTH", "Content-Length"},
        {"x-forwarded-for", "X-Forwarded-For"},
        {"www-authenticate", "Www-Authenticate"},
        {"traceparent", "Traceparent"},
        {"", ""},
        {"a--b", "A--B"},
        {"-x", "-X"},
        {"has space", "has space"},
        {"colon:name", "colon:name"},  // not a token: unchanged
        {":authority", ":authority"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
    }
}

TEST(Header, ValuesByAnySpellingOfTheName) {
    Header h;
    EXPECT_EQ(h.Get("x-a"), "");
    EXPECT_TRUE(h.Values("x-a").empty());
    h.Add("x-a", "1");
    h.Add("X-A", "2");
    EXPECT_EQ(h.Get("X-a"), "1");
    EXPECT_EQ(h.Values("x-A"), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(h.Has("x-a"));
    h.Set("x-a", "3");
    EXPECT_EQ(h.Values("X-A"), std::vector<std::string>{"3"});
    h.Del("x-A");
    EXPECT_FALSE(h.Has("X-A"));
    EXPECT_TRUE(h.empty());
}

TEST(StatusText, KnownAndUnknown) {
    EXPECT_EQ(StatusText(401), "Unauthorized");
    EXPECT_EQ(StatusText(429), "Too Many Requests");
    EXPECT_EQ(StatusText(502), "Bad Gateway");
    EXPECT_EQ(StatusText(504), "Gateway Timeout");
    EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace kelvane::http
