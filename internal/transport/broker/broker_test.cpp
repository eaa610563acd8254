#include "internal/transport/broker/broker.h"

#include <gtest/gtest.h>

#include <string>

#include "net/http1/client.h"
#include "net/testing/certs.h"
#include "net/tls_config.h"

namespace kelvane::broker {
namespace {

TEST(HostMatchesTest, Table) {
    struct Case {
        const char* pattern;
        const char* host;
        bool want;
    };
    const Case cases[] = {
        {"*.b.c", "a.b.c", true},
        {"*.b.c", "a.b.c:8443", true},
        {"*.B.C", "A.b.c.", true},
        {"*.b.c", "b.c", false},
        {"*.b.c", "x.a.b.c", false},
        {"a*.b.c", "ab.b.c", false},  // only a whole "*" label is a wildcard
        {"a.*.c", "a.b.c", false},
        {"a.b.c", "a.b.c", true},
        {"a.b.c:443", "a.b.c", true},
        {"a.b.c", "a.b.d", false},
        {"", "a.b.c", false},
        {"a.b.c", "", false},
        {"a.b.c", ".", false},
        {"localhost", "localhost:1234", true},
        // A wildcard never matches an IP address; an address written out matches itself.
        {"*.0.0.1", "10.0.0.1", false},
        {"*.0.0.1", "10.0.0.1:8443", false},
        {"*.0.0.1", "[::ffff:10.0.0.1]:443", false},
        {"10.0.0.1", "10.0.0.1:8443", true},
        {"::1", "[::1]:8443", true},
        {"::1", "::1", true},
        {"*.0.0.1", "a.0.0.1", true},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(hostMatches(tc.pattern, tc.host), tc.want) << tc.pattern << " vs " << tc.host;
    }
}

std::string header(const std::string& request, const std::string& name) {
    std::string key = "\r\n" + name + ": ";
    auto pos = request.find(key);
    if (pos == std::string::npos) {
        return "<absent>";
    }
    pos += key.size();
    return request.substr(pos, request.find("\r\n", pos) - pos);
}

TEST(UpgradeRequestTest, HeadersFollowTheEndpoint) {
    struct Case {
        const char* endpoint;
        const char* host;
        const char* referer;
        const char* origin;
    };
    const Case cases[] = {
        {"https://user:secret@broker.test:8443/tunnel?x=1#frag", "broker.test:8443",
         "https://broker.test:8443/tunnel?x=1#frag", "https://broker.test:8443/tunnel"},
        {"https://broker.test:443", "broker.test", "https://broker.test:443", "https://broker.test:443"},
        {"http://broker.test:80/", "broker.test", "http://broker.test:80/", "http://broker.test:80/"},
        {"http://broker.test:443/a", "broker.test:443", "http://broker.test:443/a", "http://broker.test:443/a"},
    };
    for (const auto& tc : cases) {
        auto url = base::Url::Parse(tc.endpoint);
        ASSERT_TRUE(url.ok()) << tc.endpoint;
        std::string req = upgradeRequest(*url);
        EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET / HTTP/1.1") << tc.endpoint;
        EXPECT_EQ(header(req, "Host"), tc.host) << tc.endpoint;
        EXPECT_EQ(header(req, "Referer"), tc.referer) << tc.endpoint;
        EXPECT_EQ(header(req, "Origin"), tc.origin) << tc.endpoint;
        EXPECT_EQ(header(req, "Upgrade"), "h2c-reverse");
        EXPECT_EQ(header(req, "Connection"), "Upgrade");
        EXPECT_EQ(header(req, "Accept"), "*/*");
        EXPECT_EQ(header(req, "User-Agent"), http1::kUserAgent);
        EXPECT_EQ(req.find("secret"), std::string::npos);
        EXPECT_EQ(req.find("user"), std::string::npos);
        EXPECT_EQ(req.size() - 4, req.find("\r\n\r\n")) << "no body";
    }
}

std::vector<std::string> chainDER(const std::vector<net::X509Ptr>& chain) {
    std::vector<std::string> out;
    out.reserve(chain.size());
    for (const auto& c : chain) {
        out.push_back(net::CertificateDER(c.get()));
    }
    return out;
}

TEST(VerifyBrokerCertificateTest, SubjectAlternativeNamesThenCommonNameFallback) {
    testing::TestCA ca;
    testing::TestCA stranger("Some Other Root");
    auto pool = ca.Pool();

    struct Case {
        const char* name;
        testing::Issued leaf;
        const testing::TestCA* signer;
        const char* host;
        bool accepted;
    };
    auto issue = [](const testing::TestCA& by, std::string cn, std::vector<std::string> dns, bool serverAuth = true,
                    std::chrono::seconds notAfter = std::chrono::hours(24)) {
        testing::CertSpec spec;
        spec.commonName = std::move(cn);
        spec.dnsNames = std::move(dns);
        spec.serverAuth = serverAuth;
        spec.clientAuth = !serverAuth;
        spec.notAfter = notAfter;
        return by.Issue(spec);
    };
    const Case cases[] = {
        {"san match", issue(ca, "unrelated", {"broker.kelvane.test"}), &ca, "broker.kelvane.test", true},
        {"san mismatch, wildcard cn", issue(ca, "*.kelvane.test", {"other.example"}), &ca, "broker.kelvane.test", true},
        {"san mismatch, cn of another domain", issue(ca, "*.other.test", {"other.example"}), &ca, "broker.kelvane.test",
         false},
        {"partial wildcard cn", issue(ca, "b*.kelvane.test", {"other.example"}), &ca, "broker.kelvane.test", false},
        // Without SANs OpenSSL would fall back to the common name itself and take the partial wildcard.
        {"partial wildcard cn, no sans", issue(ca, "b*.kelvane.test", {}), &ca, "broker.kelvane.test", false},
        {"cn wildcard one level too shallow", issue(ca, "*.test", {"other.example"}), &ca, "broker.kelvane.test",
         false},
        {"cn only, no sans", issue(ca, "broker.kelvane.test", {}), &ca, "broker.kelvane.test", true},
        {"unknown root", issue(stranger, "broker.kelvane.test", {"broker.kelvane.test"}), &stranger,
         "broker.kelvane.test", false},
        {"unknown root, matching cn", issue(stranger, "*.kelvane.test", {"x.example"}), &stranger,
         "broker.kelvane.test", false},
        {"client certificate only", issue(ca, "*.kelvane.test", {"broker.kelvane.test"}, false), &ca,
         "broker.kelvane.test", false},
        {"expired, matching cn", issue(ca, "*.kelvane.test", {"x.example"}, true, -std::chrono::seconds(60)), &ca,
         "broker.kelvane.test", false},
    };
    for (const auto& tc : cases) {
        base::Error err = verifyBrokerCertificate(chainDER({tc.leaf.cert}), pool.get(), tc.host);
        EXPECT_EQ(err.IsNil(), tc.accepted) << tc.name << ": " << err.Text();
    }
    auto leafOf = [&](std::string_view name) {
        for (const auto& tc : cases) {
            if (name == tc.name) {
                return chainDER({tc.leaf.cert});
            }
        }
        return std::vector<std::string>{};
    };
    EXPECT_EQ(
        verifyBrokerCertificate(leafOf("san mismatch, cn of another domain"), pool.get(), "broker.kelvane.test").Text(),
        "x509: certificate is not valid for broker.kelvane.test");
    EXPECT_EQ(verifyBrokerCertificate(leafOf("unknown root"), pool.get(), "broker.kelvane.test").Text(),
              "x509: certificate signed by unknown authority");
    EXPECT_TRUE(verifyBrokerCertificate({}, pool.get(), "broker.kelvane.test"));
    EXPECT_TRUE(verifyBrokerCertificate({"not der"}, pool.get(), "broker.kelvane.test"));
    // The system roots know nothing of the test root.
    EXPECT_TRUE(verifyBrokerCertificate(leafOf("san match"), nullptr, "broker.kelvane.test"));
}

}  // namespace
}  // namespace kelvane::broker
