#include "net/hostport.h"

#include <gtest/gtest.h>

namespace kelvane::net {
namespace {

TEST(HostPort, SplitAndJoin) {
    struct Case {
        const char* in;
        const char* host;
        const char* port;
        const char* err;  // empty: success
    };
    const Case cases[] = {
        {"127.0.0.1:80", "127.0.0.1", "80", ""},
        {"example.com:443", "example.com", "443", ""},
        {"[::1]:8080", "::1", "8080", ""},
        {":0", "", "0", ""},
        {"h:", "h", "", ""},
        {"h", "", "", "address h: missing port in address"},
        {"a:b:c", "", "", "address a:b:c: too many colons in address"},
        {"[::1]", "", "", "address [::1]: missing port in address"},
        {"[::1", "", "", "address [::1: missing ']' in address"},
    };
    for (const auto& c : cases) {
        auto r = SplitHostPort(c.in);
        if (*c.err != '\0') {
            ASSERT_FALSE(r.ok()) << c.in;
            EXPECT_EQ(r.error().Text(), c.err);
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
        EXPECT_EQ(r->first, c.host) << c.in;
        EXPECT_EQ(r->second, c.port) << c.in;
        EXPECT_EQ(JoinHostPort(r->first, r->second), c.in);
    }
}

TEST(HostPort, IsLoopbackHost) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.255.3.4", true},
        {"localhost", true},
        {"LocalHost", true},
        {"::1", true},
        {"::ffff:127.0.0.2", true},
        {"0:0:0:0:0:0:0:1", true},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"::2", false},
        {"::ffff:10.0.0.1", false},
        {"localhost.example", false},
        {"127.0.0.1.example", false},
        {"", false},
        {"0127.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
    }
}

}  // namespace
}  // namespace kelvane::net
