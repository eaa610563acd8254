#include "internal/transport/router/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/transport/router/handler/connect_handler.h"
#include "internal/transport/router/handler/testing/log_capture.h"
#include "internal/transport/router/steps.h"

namespace kelvane::router {
namespace {

using ::testing::HasSubstr;

base::Url mustURL(const std::string& s) { return *base::Url::Parse(s); }

http::Request tunnelled(const std::string& method, const std::string& uri) {
    http::Request r;
    r.method = method;
    r.requestURI = uri;
    r.url = *base::Url::ParseRequestURI(uri);
    r.host = "cloud.example:443";
    r.protoMajor = 2;
    r.protoMinor = 0;
    return r;
}

RouterPtr testRouter(const std::vector<Option>& opts = {}) {
    return NewRouter(
        connection::NewUnlimitedDialer(),
        {{"kxm", mustURL("http://h:8080")}, {"cam", mustURL("http://h2:554")}, {"bare", mustURL("http://h2")}}, opts);
}

TEST(Router, PreparesTheRequestForItsTarget) {
    handler::testing::LogCapture logs;
    auto req = tunnelled("GET", "/kxm/a/b?x=1");
    req.header.Add("Authorization", "Bearer cloud-token");
    req.header.Add("X-Authorization", "Basic dXNlcjpwdw==");
    req.header.Add("Origin", "https://cloud.example:443");
    req.header.Add("Referer", "https://cloud.example:443/kxm/page?q=2");
    req.header.Add("X-Forwarded-For", "10.0.0.1");
    req.header.Add("X-Custom", "1");
    req.header.Add("X-Authorization-Mode", "SSO");
    req.header.Add("Accept", "*/*");

    auto h = testRouter()->Handler(&req, "kxm");
    ASSERT_TRUE(h.ok()) << h.error().Text();
    EXPECT_NE(dynamic_cast<handler::DefaultHandler*>(h->get()), nullptr);

    EXPECT_EQ(req.url.Path(), "/a/b");
    EXPECT_EQ(req.url.RawQuery(), "x=1");
    EXPECT_EQ(req.requestURI, "/a/b");
    EXPECT_EQ(req.host, "h:8080");
    EXPECT_EQ(req.header.Get("Host"), "h:8080");
    EXPECT_EQ(req.header.Get("Origin"), "https://h:8080");
    EXPECT_EQ(req.header.Get("Referer"), "https://h:8080/kxm/page?q=2");
    EXPECT_EQ(req.header.Values("Authorization"), std::vector<std::string>{"Basic dXNlcjpwdw=="});
    EXPECT_FALSE(req.header.Has("X-Authorization"));
    EXPECT_FALSE(req.header.Has("X-Forwarded-For"));
    EXPECT_FALSE(req.header.Has("X-Custom"));
    EXPECT_EQ(req.header.Get("X-Authorization-Mode"), "SSO");
    EXPECT_EQ(req.header.Get("Accept"), "*/*");
    EXPECT_TRUE(logs.Has("Replace auth header"));
    EXPECT_TRUE(logs.Has("Remove X- header X-Forwarded-For"));
}

TEST(Router, DumpMasksCredentials) {
    handler::testing::LogCapture logs;
    auto req = tunnelled("GET", "/kxm/");
    req.header.Add("Authorization", "Bearer cloud-token-123");
    req.header.Add("X-Authorization", "Basic dXNlcjpwdw==");
    req.header.Add("Cookie", "sid=cookie-secret");
    ASSERT_TRUE(testRouter({WithHTTPDump(true)})->Handler(&req, "kxm").ok());
    EXPECT_TRUE(logs.Has("Router request: GET /kxm/ HTTP/2.0"));
    EXPECT_TRUE(logs.Has("Authorization: Bearer ***"));
    EXPECT_TRUE(logs.Has("X-Authorization: Basic ***"));
    EXPECT_TRUE(logs.Has("Cookie: ***"));
    std::string all = logs.All();
    EXPECT_THAT(all, ::testing::Not(HasSubstr("cloud-token-123")));
    EXPECT_THAT(all, ::testing::Not(HasSubstr("dXNlcjpwdw==")));
    EXPECT_THAT(all, ::testing::Not(HasSubstr("cookie-secret")));

    // Without the option nothing is dumped.
    logs.Clear();
    auto quiet = tunnelled("GET", "/kxm/");
    ASSERT_TRUE(testRouter()->Handler(&quiet, "kxm").ok());
    EXPECT_FALSE(logs.Has("Router request:"));
}

TEST(Router, ConnectTargets) {
    struct Case {
        std::string name, uri, protocol, connection;
        std::string wantURL;
        std::string warn;  // a Warn line expected, empty for none
    };
    const Case cases[] = {
        {"cam", "/cam/", "connect-tcp", "connect-tcp", "tcp://h2:554", ""},
        {"bare", "/bare/", "connect-tcp", "connect-tcp", "http://h2", "Port of URL tcp://h2 must not be zero."},
        {"cam", "/cam/stream", "connect-tcp", "connect-tcp", "http://h2:554", ""},
        {"kxm", "/kxm/ws", "websocket", "", "http://h:8080", ""},
    };
    for (const auto& c : cases) {
        handler::testing::LogCapture logs;
        auto req = tunnelled("CONNECT", c.uri);
        if (!c.connection.empty()) {
            req.header.Add("Connection", c.connection);
        }
        req.header.Add("Connection", "upgrade");
        req.header.Add("Upgrade", c.protocol);
        auto h = testRouter()->Handler(&req, c.name);
        ASSERT_TRUE(h.ok()) << c.uri;
        auto* ch = dynamic_cast<handler::ConnectHandler*>(h->get());
        ASSERT_NE(ch, nullptr) << c.uri;
        EXPECT_EQ(ch->URL().String(), c.wantURL) << c.uri;
        if (!c.warn.empty()) {
            EXPECT_TRUE(logs.Has(c.warn)) << c.uri;
        }
        EXPECT_TRUE(logs.Has("Use Connect handler for " + req.url.String())) << c.uri;
    }
}

TEST(Router, ConnectTCPTargetOfAnUnreadableAuthority) {
    handler::testing::LogCapture logs;
    auto req = tunnelled("CONNECT", "/");
    req.host = "cam:99999";
    req.header.Add("Upgrade", "connect-tcp");
    EXPECT_FALSE(ConnectTCPTarget(req).has_value());
    EXPECT_TRUE(logs.Has("Failed to parse url with target cam:99999. Err: ")) << logs.All();
}

TEST(Router, Failures) {
    auto r = testRouter();
    EXPECT_EQ(r->Handler(nullptr, "kxm").error().Text(), "request must not be nil");
    auto req = tunnelled("GET", "/nope/x");
    EXPECT_EQ(r->Handler(&req, "nope").error().Text(),
              "target 'nope' not found in list of defined targets in uplink config");
    auto bad = tunnelled("GET", "/kxm/x");
    bad.header.Add("Origin", "http://h:99999");
    EXPECT_FALSE(r->Handler(&bad, "kxm").ok());
    EXPECT_EQ(handleXSRF(bad, nullptr).Text(), "target must not be nil");
}

TEST(RouterSteps, PseudoHeaderFallbacksAndAuthorities) {
    auto req = tunnelled("CONNECT", "/");
    req.host = "h2:554";
    req.header.Add("Upgrade", "connect-tcp");
    EXPECT_EQ(h2Method(req), "CONNECT");
    EXPECT_EQ(h2Protocol(req), "connect-tcp");
    EXPECT_EQ(h2Authority(req), "h2:554");
    EXPECT_EQ(h2Path(req), "/");
    ASSERT_TRUE(ConnectTCPTarget(req).has_value());
    EXPECT_EQ(ConnectTCPTarget(req)->Host(), "h2:554");

    // An authority written as a URL keeps its port.
    req.host = "tcp://h3:9000";
    ASSERT_TRUE(ConnectTCPTarget(req).has_value());
    EXPECT_EQ(ConnectTCPTarget(req)->Host(), "h3:9000");

    req.header.raw()[":method"] = {"GET"};
    req.header.raw()[":protocol"] = {"websocket"};
    req.header.raw()[":authority"] = {"a:1"};
    req.header.raw()[":path"] = {"/p"};
    EXPECT_EQ(h2Method(req), "GET");
    EXPECT_EQ(h2Protocol(req), "websocket");
    EXPECT_EQ(h2Authority(req), "a:1");
    EXPECT_EQ(h2Path(req), "/p");
    EXPECT_FALSE(ConnectTCPTarget(req).has_value());

    // replaceHost leaves empty and unparsable values alone.
    http::Request r2;
    r2.header.Set("Referer", "::not a url");
    replaceHost(r2, "Referer", "h:1");
    EXPECT_EQ(r2.header.Get("Referer"), "::not a url");
    replaceHost(r2, "Origin", "h:1");
    EXPECT_FALSE(r2.header.Has("Origin"));
}

}  // namespace
}  // namespace kelvane::router
