#include "internal/proxy/discovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kelvane::proxy {
namespace {

std::string proxyFor(const Discovery& d, const std::string& target) {
    auto res = target.rfind("https:", 0) == 0 ? d.HTTPSProxy(target) : d.HTTPProxy(target);
    if (!res.ok()) {
        return "error: " + res.error().Text();
    }
    return res->has_value() ? (*res)->String() : "direct";
}

TEST(DiscoveryTest, ChoosesBySchemeAndHonoursNoProxy) {
    Environment env{"http://secure-proxy:3129", "proxy:3128",
                    "no.example, .sub.example,*.star.example, 10.1.0.0/16 ,192.0.2.7,[::2], port.example:8080,"
                    "[::3]:8443"};
    auto d = NewEnvironmentDiscovery(env);
    struct Case {
        std::string target;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"https://broker.example", "http://secure-proxy:3129"},
        {"http://broker.example", "http://proxy:3128"},  // a setting without scheme means http
        {"http://no.example", "direct"},
        {"http://x.no.example", "direct"},  // a name covers its subdomains
        {"http://NO.EXAMPLE.", "direct"},
        {"http://otherno.example", "http://proxy:3128"},
        {"http://sub.example", "http://proxy:3128"},  // a leading dot: subdomains only
        {"http://a.sub.example", "direct"},
        {"http://star.example", "http://proxy:3128"},
        {"http://a.star.example", "direct"},
        {"http://10.1.200.3", "direct"},
        {"http://10.2.0.1", "http://proxy:3128"},
        {"http://192.0.2.7:9000", "direct"},
        {"http://[::2]:80", "direct"},
        {"http://port.example:8080", "direct"},
        {"http://port.example", "http://proxy:3128"},  // port 80 is not the listed one
        {"https://[::3]:8443", "direct"},
        {"https://[::3]", "http://secure-proxy:3129"},
        // Loopback is not exempt unless listed, so that a local proxy can be put in the path.
        {"http://127.0.0.1:8080", "http://proxy:3128"},
        {"http://localhost", "http://proxy:3128"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proxyFor(*d, c.target), c.want) << c.target;
    }
}

TEST(DiscoveryTest, NothingConfiguredOrEverythingExempt) {
    auto none = NewEnvironmentDiscovery(Environment{});
    EXPECT_EQ(proxyFor(*none, "https://broker.example"), "direct");
    EXPECT_EQ(proxyFor(*none, "http://broker.example"), "direct");
    // https targets do not fall back to the http proxy.
    auto httpOnly = NewEnvironmentDiscovery(Environment{"", "http://p:1", ""});
    EXPECT_EQ(proxyFor(*httpOnly, "https://broker.example"), "direct");
    auto star = NewEnvironmentDiscovery(Environment{"http://p:1", "http://p:1", "*"});
    EXPECT_EQ(proxyFor(*star, "https://broker.example"), "direct");
}

TEST(DiscoveryTest, MalformedSettingIsAnErrorWithoutCredentials) {
    auto d = NewEnvironmentDiscovery(Environment{"http://user:secret@[bad", "", ""});
    std::string got = proxyFor(*d, "https://broker.example");
    EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
    EXPECT_EQ(got.find("secret"), std::string::npos) << got;
}

TEST(DiscoveryTest, ProcessEnvironmentPrefersLowerCase) {
    ::setenv("https_proxy", "http://lower:1", 1);
    ::setenv("HTTPS_PROXY", "http://upper:1", 1);
    ::unsetenv("http_proxy");
    ::setenv("HTTP_PROXY", "http://upper:2", 1);
    ::setenv("NO_PROXY", "a.example", 1);
    ::unsetenv("no_proxy");
    Environment env = Environment::FromProcess();
    EXPECT_EQ(env.httpsProxy, "http://lower:1");
    EXPECT_EQ(env.httpProxy, "http://upper:2");
    EXPECT_EQ(env.noProxy, "a.example");
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"}) {
        ::unsetenv(v);
    }
}

}  // namespace
}  // namespace kelvane::proxy
