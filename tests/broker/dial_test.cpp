// DialVideoBroker against the real test broker: the upgrade as the broker sees it, every way the broker can
// fail the dial, the broker certificate check in real handshakes, client authentication, the stale check, and
// the path through a real web proxy.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/task.h"
#include "base/testing/wait.h"
#include "internal/proxy/proxy.h"
#include "internal/proxy/testing/peers.h"
#include "internal/transport/broker/broker.h"
#include "internal/transport/router/handler/testing/log_capture.h"
#include "net/errors.h"
#include "net/http1/client.h"
#include "net/http2/server.h"
#include "net/testing/certs.h"
#include "net/tls_conn.h"
#include "tools/testbroker/test_broker.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using handler::testing::LogCapture;
using testbroker::Config;
using testbroker::TestBroker;

Config quiet() {
    Config cfg;
    cfg.clientURL = "https://cloud.test/uplinks/42";
    cfg.log = [](const std::string&) {};
    return cfg;
}

std::unique_ptr<TestBroker> startBroker(Config cfg) {
    auto b = TestBroker::Start(std::move(cfg));
    EXPECT_TRUE(b.ok()) << b.error().Text();
    return b.ok() ? std::move(b).value() : nullptr;
}

// No proxy whatever the environment of the test run says.
std::shared_ptr<const proxy::ProxyDialer> direct() {
    return std::make_shared<proxy::ProxyDialer>(
        std::vector<proxy::Option>{proxy::WithDiscovery(proxy::NewEnvironmentDiscovery({}))});
}

base::Url url(const std::string& text) {
    auto u = base::Url::Parse(text);
    EXPECT_TRUE(u.ok()) << text;
    return u.ok() ? *u : base::Url();
}

struct Hello : http::Handler {
    void ServeHTTP(http::ResponseWriter& w, http::Request&) override { w.Write(std::string_view("hi")); }
};

std::string port(const std::string& address) { return address.substr(address.rfind(':') + 1); }

TEST(DialVideoBrokerTest, UpgradeAsTheBrokerSeesIt) {
    auto broker = startBroker(quiet());
    std::string p = port(broker->ListenAddress());
    auto tunnel = broker::DialVideoBroker(url("http://user:secret@127.0.0.1:" + p + "/tunnel?x=1#f"), nullptr,
                                          {broker::WithProxyDialer(direct())});
    ASSERT_TRUE(tunnel.ok()) << tunnel.error().Text();
    EXPECT_EQ(tunnel->clientURL, "https://cloud.test/uplinks/42");
    EXPECT_FALSE(tunnel->conn->IsClosed());

    auto up = broker->NextUpgrade(5s);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->method, "GET");
    EXPECT_EQ(up->target, "/");
    EXPECT_EQ(up->proto, "HTTP/1.1");
    EXPECT_EQ(up->header.Get("Host"), "127.0.0.1:" + p);
    EXPECT_EQ(up->header.Get("Referer"), "http://127.0.0.1:" + p + "/tunnel?x=1#f");
    EXPECT_EQ(up->header.Get("Origin"), "http://127.0.0.1:" + p + "/tunnel");
    EXPECT_EQ(up->header.Get("Upgrade"), "h2c-reverse");
    EXPECT_EQ(up->header.Get("Connection"), "Upgrade");
    EXPECT_EQ(up->header.Get("Accept"), "*/*");
    EXPECT_EQ(up->header.Get("User-Agent"), http1::kUserAgent);
    EXPECT_FALSE(up->header.Has("Authorization"));
    EXPECT_FALSE(up->header.Has("Content-Length"));

    // The connection is handed over at the first byte of the broker's HTTP/2 preface: serving it works.
    base::WaitGroup served;
    base::Go(served, [conn = tunnel->conn] { http2::ServeConn(conn, std::make_shared<Hello>()); });
    auto client = broker->WaitTunnel(5s);
    ASSERT_TRUE(client);
    http2::ClientRequest req;
    req.endStream = true;
    auto st = client->Open(req);
    ASSERT_TRUE(st.ok());
    auto resp = (*st)->Response(net::DeadlineIn(10s));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    tunnel->conn->Close();
    served.Wait();
}

TEST(DialVideoBrokerTest, BrokerFailuresCloseTheConnection) {
    struct Case {
        const char* misbehave;
        const char* wantError;  // empty: a time-out
    };
    const Case cases[] = {
        {"status200", "switching protocols header expected. Got 200"},
        {"no-client-url", "expected client URL in response headers. video-broker-connection-url"},
        {"silent", ""},
    };
    for (const auto& tc : cases) {
        LogCapture logs;
        Config cfg = quiet();
        ASSERT_FALSE(testbroker::ParseMisbehaviour(tc.misbehave, cfg));
        auto broker = startBroker(cfg);
        auto tunnel = broker::DialVideoBroker(url("http://127.0.0.1:" + port(broker->ListenAddress())), nullptr,
                                              {broker::WithProxyDialer(direct()), broker::WithHandshakeTimeout(300ms)});
        ASSERT_FALSE(tunnel.ok()) << tc.misbehave;
        if (*tc.wantError != '\0') {
            EXPECT_EQ(tunnel.error().Text(), tc.wantError);
        } else {
            EXPECT_TRUE(net::IsTimeout(tunnel.error())) << tunnel.error().Text();
            EXPECT_TRUE(logs.Has("Read error: ")) << logs.All();
        }
        EXPECT_TRUE(broker->WaitLog("closed by the peer", 10s)) << tc.misbehave;
        EXPECT_TRUE(logs.Has("Dialing Video Broker 127.0.0.1:")) << logs.All();
        EXPECT_FALSE(logs.Has("Established connection to broker")) << tc.misbehave;
    }
}

TEST(DialVideoBrokerTest, DialErrorIsReturnedUnchanged) {
    auto broker = startBroker(quiet());
    std::string addr = broker->ListenAddress();
    broker->Stop();
    auto tunnel = broker::DialVideoBroker(url("http://" + addr), nullptr, {broker::WithProxyDialer(direct())});
    ASSERT_FALSE(tunnel.ok());
    EXPECT_NE(tunnel.error().Text().find("dial tcp " + addr), std::string::npos) << tunnel.error().Text();
}

TEST(DialVideoBrokerTest, SilentTunnelIsClosedByTheStaleCheckAndPingsKeepItOpen) {
    LogCapture logs;
    auto metering = broker::WithMeteringOptions({tracking::WithTickerInterval(20ms)});
    {
        Config cfg = quiet();
        ASSERT_FALSE(testbroker::ParseMisbehaviour("silent-after-upgrade", cfg));
        auto broker = startBroker(cfg);
        auto tunnel =
            broker::DialVideoBroker(url("http://127.0.0.1:" + port(broker->ListenAddress())), nullptr,
                                    {broker::WithProxyDialer(direct()), broker::WithStaleLimit(200ms), metering});
        ASSERT_TRUE(tunnel.ok()) << tunnel.error().Text();
        EXPECT_TRUE(logs.WaitFor("Last ping stale since  ", 10s)) << logs.All();
        EXPECT_TRUE(broker->WaitLog("closed by the peer", 10s));
        EXPECT_TRUE(tunnel->conn->IsClosed());
    }
    {
        Config cfg = quiet();
        cfg.pingInterval = 20ms;
        auto broker = startBroker(cfg);
        auto tunnel =
            broker::DialVideoBroker(url("http://127.0.0.1:" + port(broker->ListenAddress())), nullptr,
                                    {broker::WithProxyDialer(direct()), broker::WithStaleLimit(1s), metering});
        ASSERT_TRUE(tunnel.ok()) << tunnel.error().Text();
        logs.Clear();
        base::WaitGroup served;
        base::Go(served, [conn = tunnel->conn] { http2::ServeConn(conn, std::make_shared<Hello>()); });
        // Well past the stale limit, counted in the broker's pings rather than in time.
        testing::WaitUntil([&] { return broker->PingsAcked() >= 100; });
        EXPECT_GE(broker->PingsAcked(), 100u);
        EXPECT_FALSE(tunnel->conn->IsClosed());
        EXPECT_FALSE(logs.Has("Last ping stale since"));
        tunnel->conn->Close();
        served.Wait();
    }
}

/// A TLS broker on loopback with a leaf for "localhost" of the caller's making.
struct TlsBroker {
    TlsBroker(const testing::Issued& leaf, const std::shared_ptr<net::CertPool>& clientCAs = nullptr)
        : TlsBroker(leaf.AsCertificate(), clientCAs) {}
    TlsBroker(net::Certificate own, const std::shared_ptr<net::CertPool>& clientCAs) {
        auto tls = std::make_shared<net::TlsConfig>();
        tls->certificates.push_back(std::move(own));
        if (clientCAs) {
            tls->clientCAs = clientCAs;
            tls->clientAuth = net::ClientAuthType::RequireAndVerifyClientCert;
        }
        Config cfg = quiet();
        cfg.tls = tls;
        broker = startBroker(cfg);
    }
    [[nodiscard]] base::Url Endpoint() const { return url("https://localhost:" + port(broker->ListenAddress())); }
    std::unique_ptr<TestBroker> broker;
};

TEST(DialVideoBrokerTest, BrokerCertificateCheckInTheHandshake) {
    testing::TestCA ca;
    testing::TestCA stranger("Stranger Root");
    auto leaf = [](const testing::TestCA& by, std::string cn, std::vector<std::string> dns) {
        testing::CertSpec spec;
        spec.commonName = std::move(cn);
        spec.dnsNames = std::move(dns);
        return by.Issue(spec);
    };
    struct Case {
        const char* name;
        testing::Issued cert;
        bool askVerify;
        bool accepted;
    };
    const Case cases[] = {
        {"san for the host", ca.IssueLocalServer(), true, true},
        {"san mismatch, common name for the host", leaf(ca, "localhost", {"other.example"}), true, true},
        {"san mismatch, common name for another host", leaf(ca, "otherhost", {"other.example"}), true, false},
        {"unknown root", leaf(stranger, "localhost", {"localhost"}), true, false},
        {"unknown root, verification not asked for", leaf(stranger, "x", {"x.example"}), false, true},
    };
    for (const auto& tc : cases) {
        TlsBroker tb(tc.cert);
        auto tls = std::make_shared<net::TlsConfig>();
        tls->rootCAs = ca.Pool();
        tls->insecureSkipVerify = !tc.askVerify;
        auto tunnel = broker::DialVideoBroker(tb.Endpoint(), tls, {broker::WithProxyDialer(direct())});
        EXPECT_EQ(tunnel.ok(), tc.accepted) << tc.name << ": " << (tunnel.ok() ? "" : tunnel.error().Text());
        // The configuration was changed in place: own verification off, the broker check installed.
        EXPECT_TRUE(tls->insecureSkipVerify) << tc.name;
        EXPECT_TRUE(static_cast<bool>(tls->verifyPeer)) << tc.name;
        if (tunnel.ok()) {
            auto inner = std::dynamic_pointer_cast<net::TlsConn>(tunnel->conn->Inner());
            ASSERT_TRUE(inner) << tc.name;
            auto peer = inner->ConnectionState().peerCertificates;
            ASSERT_FALSE(peer.empty());
            EXPECT_EQ(net::CertificateDER(peer.front().get()), net::CertificateDER(tc.cert.cert.get())) << tc.name;
            EXPECT_EQ(inner->ConnectionState().serverName, "localhost") << tc.name;
            tunnel->conn->Close();
        } else {
            EXPECT_NE(tunnel.error().Text().find("x509: "), std::string::npos) << tunnel.error().Text();
        }
    }
}

TEST(DialVideoBrokerTest, BrokerChainThroughAnIntermediate) {
    // The broker's check builds the chain from what the broker sends: with the intermediate it reaches the
    // trusted root, without it it does not.
    testing::TestCA root;
    testing::TestCA intermediate = root.IssueIntermediate("Kelvane Test Intermediate");
    auto leaf = intermediate.IssueLocalServer();
    for (bool sendIntermediate : {true, false}) {
        net::Certificate own = leaf.AsCertificate();
        if (sendIntermediate) {
            own.chain.push_back(intermediate.Root().cert);
        }
        TlsBroker tb(own, nullptr);
        auto tls = std::make_shared<net::TlsConfig>();
        tls->rootCAs = root.Pool();
        auto tunnel = broker::DialVideoBroker(tb.Endpoint(), tls, {broker::WithProxyDialer(direct())});
        ASSERT_EQ(tunnel.ok(), sendIntermediate) << (tunnel.ok() ? "" : tunnel.error().Text());
        if (tunnel.ok()) {
            tunnel->conn->Close();
        } else {
            EXPECT_NE(tunnel.error().Text().find("x509: "), std::string::npos) << tunnel.error().Text();
        }
    }
}

TEST(DialVideoBrokerTest, ClientCertificateRequiredByTheBroker) {
    testing::TestCA ca;
    TlsBroker tb(ca.IssueLocalServer(), ca.Pool());
    auto client = ca.IssueClient("uplink-1");

    auto with = std::make_shared<net::TlsConfig>();
    with->rootCAs = ca.Pool();
    with->certificates.push_back(client.AsCertificate());
    auto ok = broker::DialVideoBroker(tb.Endpoint(), with, {broker::WithProxyDialer(direct())});
    ASSERT_TRUE(ok.ok()) << ok.error().Text();
    auto up = tb.broker->NextUpgrade(5s);
    ASSERT_TRUE(up);
    EXPECT_TRUE(up->clientCertificate);
    ok->conn->Close();

    auto without = std::make_shared<net::TlsConfig>();
    without->rootCAs = ca.Pool();
    auto refused = broker::DialVideoBroker(tb.Endpoint(), without,
                                           {broker::WithProxyDialer(direct()), broker::WithHandshakeTimeout(5s)});
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(tb.broker->WaitLog("TLS handshake failed", 10s));
}

TEST(DialVideoBrokerTest, ThroughAWebProxyTheTlsSessionIsWithTheBroker) {
    proxytest::Tinyproxy tinyproxy;
    ASSERT_TRUE(tinyproxy.Ok());
    testing::TestCA ca;
    auto leaf = ca.IssueLocalServer();
    TlsBroker tb(leaf);
    proxy::Environment env;
    env.httpsProxy = tinyproxy.URL();
    auto viaProxy = std::make_shared<proxy::ProxyDialer>(
        std::vector<proxy::Option>{proxy::WithDiscovery(proxy::NewEnvironmentDiscovery(env))});

    auto tls = std::make_shared<net::TlsConfig>();
    tls->rootCAs = ca.Pool();
    auto tunnel = broker::DialVideoBroker(tb.Endpoint(), tls, {broker::WithProxyDialer(viaProxy)});
    ASSERT_TRUE(tunnel.ok()) << tunnel.error().Text();
    // Our socket goes to the proxy; the TLS session inside it is the broker's.
    EXPECT_EQ(port(tunnel->conn->RemoteAddr().String()), std::to_string(tinyproxy.Port()));
    auto inner = std::dynamic_pointer_cast<net::TlsConn>(tunnel->conn->Inner());
    ASSERT_TRUE(inner);
    auto peer = inner->ConnectionState().peerCertificates;
    ASSERT_FALSE(peer.empty());
    EXPECT_EQ(net::CertificateDER(peer.front().get()), net::CertificateDER(leaf.cert.get()));
    auto up = tb.broker->NextUpgrade(5s);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->header.Get("Host"), "localhost:" + port(tb.broker->ListenAddress()));
    EXPECT_TRUE(tb.broker->WaitTunnel(5s));
    tunnel->conn->Close();
}

}  // namespace
}  // namespace kelvane
