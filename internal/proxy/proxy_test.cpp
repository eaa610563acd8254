#include "internal/proxy/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/proxy/testing/peers.h"
#include "net/errors.h"
#include "net/testing/certs.h"
#include "net/testing/leak_check.h"
#include "net/tls_conn.h"

namespace kelvane::proxy {
namespace {

using namespace std::chrono_literals;
using proxytest::ReadRequestHead;
using proxytest::Server;
using ::testing::HasSubstr;
using testing::LeakCheck;
using ::testing::StartsWith;

base::Url mustParse(const std::string& text) {
    auto u = base::Url::Parse(text);
    EXPECT_TRUE(u.ok()) << text;
    return u.ok() ? *u : base::Url();
}

// A discovery that answers with fixed proxies, or none.
DiscoveryPtr proxyEnv(const std::string& httpProxy, const std::string& httpsProxy, const std::string& noProxy = "") {
    return NewEnvironmentDiscovery(Environment{httpsProxy, httpProxy, noProxy});
}

// Writes a line and reads it back through c.
std::string roundTrip(net::Conn& c, const std::string& line) {
    if (net::WriteAll(c, line).err) {
        return "write failed";
    }
    std::string got(line.size(), '\0');
    auto r = net::ReadFull(c, got.data(), got.size());
    return r.err ? "read failed: " + r.err.Text() : got;
}

// Test material made at run time: a root and a leaf for localhost and 127.0.0.1.
struct Pki {
    testing::TestCA ca;
    testing::Issued server = ca.IssueLocalServer();
    [[nodiscard]] net::TlsConfig ServerConfig() const {
        net::TlsConfig c;
        c.certificates = {server.AsCertificate()};
        return c;
    }
    [[nodiscard]] TlsConfigPtr ClientConfig(const std::string& serverName = "") const {
        auto c = std::make_shared<net::TlsConfig>();
        c->rootCAs = ca.Pool();
        c->serverName = serverName;
        return c;
    }
};

TEST(GetProxyTest, Table) {
    ProxyDialer with({WithDiscovery(proxyEnv("http://p:3128", "https://sp:443"))});
    ProxyDialer socks({WithDiscovery(proxyEnv("socks5://p:1080", "socks5://p:1080"))});
    ProxyDialer none({WithDiscovery(proxyEnv("", ""))});
    struct Case {
        const ProxyDialer* d;
        std::string target;  // empty: no target
        std::string want;
    };
    const std::vector<Case> cases = {
        {&with, "", "error: unable to determine proxy for empty request"},
        {&with, "http://t.example", "http://p:3128"},
        {&with, "https://t.example", "https://sp:443"},
        {&with, "ftp://t.example", "error: unsupported scheme ftp"},
        {&socks, "http://t.example", "error: failed to get proxy for given url"},
        {&none, "https://t.example", "error: failed to get proxy for given url"},
    };
    for (const auto& c : cases) {
        base::Url u;
        if (!c.target.empty()) {
            u = mustParse(c.target);
        }
        auto got = c.d->getProxy(c.target.empty() ? nullptr : &u);
        EXPECT_EQ(got.ok() ? got->String() : "error: " + got.error().Text(), c.want) << c.target;
    }
}

TEST(ProxyFuncTest, NeverAnErrorForARequest) {
    ProxyDialer d({WithDiscovery(proxyEnv("http://p:3128", "", "direct.example"))});
    auto nil = d.Proxy(nullptr);
    ASSERT_FALSE(nil.ok());
    EXPECT_EQ(nil.error().Text(), "req must not be nil");
    http::Request req;
    req.url = mustParse("http://realm.example/.well-known/openid-configuration");
    auto p = d.Proxy(&req);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ((*p)->String(), "http://p:3128");
    for (const char* direct : {"http://direct.example/x", "https://realm.example/", "ftp://realm.example/"}) {
        req.url = mustParse(direct);
        auto none = d.Proxy(&req);
        ASSERT_TRUE(none.ok()) << direct;
        EXPECT_FALSE(none->has_value()) << direct;
    }
}

TEST(DialTest, NoTargetIsAnError) {
    ProxyDialer d({WithDiscovery(proxyEnv("", ""))});
    auto c = d.DialTCP(nullptr, nullptr);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text(), "target URI must not be nil");
}

TEST(DialTest, DirectPlainAndTls) {
    LeakCheck leaks;
    Pki pki;
    Server plain([](const net::ConnPtr& c) { proxytest::Echo(*c); });
    net::TlsConfig serverConfig = pki.ServerConfig();
    Server secure([&](const net::ConnPtr& c) { proxytest::TlsEcho(c, serverConfig); });
    ProxyDialer d({WithDiscovery(proxyEnv("", ""))});

    base::Url u = mustParse("http://" + plain.Address());
    auto c = d.DialTCP(&u, nullptr);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_EQ(roundTrip(**c, "plain\n"), "plain\n");
    EXPECT_EQ(plain.RemoteAddrs().at(0), (*c)->LocalAddr().address);  // no hop in between
    (*c)->Close();

    // The configuration names no server: the host of the address is checked against the certificate.
    base::Url s = mustParse("https://" + secure.Address());
    auto t = d.DialTCP(&s, pki.ClientConfig());
    ASSERT_TRUE(t.ok()) << t.error().Text();
    auto* tls = dynamic_cast<net::TlsConn*>(t->get());
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(roundTrip(**t, "secure\n"), "secure\n");
    (*t)->Close();

    // A scheme without a proxy rule (ftp) is dialled directly, without TLS.
    base::Url f = mustParse("ftp://" + plain.Address());
    auto fc = ProxyDialer({WithDiscovery(proxyEnv("http://127.0.0.1:1", "http://127.0.0.1:1"))}).DialTCP(&f, nullptr);
    ASSERT_TRUE(fc.ok()) << fc.error().Text();
    EXPECT_EQ(roundTrip(**fc, "ftp\n"), "ftp\n");
    (*fc)->Close();
    plain.Stop();
    secure.Stop();
}

TEST(DialTest, DirectFailuresAreTheDialErrors) {
    LeakCheck leaks;
    Pki pki;
    net::TlsConfig serverConfig = pki.ServerConfig();
    Server secure([&](const net::ConnPtr& c) { proxytest::TlsEcho(c, serverConfig); });
    ProxyDialer d({WithDiscovery(proxyEnv("", ""))});

    base::Url refused = mustParse("http://127.0.0.1:" + std::to_string(proxytest::FreePort()));
    auto r = d.DialTCP(&refused, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr("connection refused"));

    testing::TestCA other("Other Root");
    auto unknownRoot = std::make_shared<net::TlsConfig>();
    unknownRoot->rootCAs = other.Pool();
    base::Url s = mustParse("https://" + secure.Address());
    auto u = d.DialTCP(&s, unknownRoot);
    ASSERT_FALSE(u.ok());
    EXPECT_NE(base::As<net::CertificateVerificationError>(u.error()), nullptr) << u.error().Text();

    auto wrongName = d.DialTCP(&s, pki.ClientConfig("wrong.example"));
    ASSERT_FALSE(wrongName.ok());
    EXPECT_NE(base::As<net::CertificateVerificationError>(wrongName.error()), nullptr) << wrongName.error().Text();
    secure.Stop();
}

// A proxy of the test's own: records each request head and answers with the script.
struct ScriptedProxy {
    using Script = std::function<void(net::Conn&, const std::string& head)>;
    explicit ScriptedProxy(Script s)
        : script(std::move(s)), server([this](const net::ConnPtr& c) {
              std::string head = ReadRequestHead(*c);
              {
                  std::lock_guard lock(mu);
                  heads.push_back(head);
              }
              script(*c, head);
          }) {}
    std::string URL() const { return "http://" + server.Address(); }
    std::vector<std::string> Heads() {
        std::lock_guard lock(mu);
        return heads;
    }
    Script script;
    std::mutex mu;
    std::vector<std::string> heads;
    Server server;
};

TEST(WebProxyTest, RefusalsAndBadAnswersAreClearErrors) {
    LeakCheck leaks;
    struct Case {
        std::string name;
        std::string answer;
        bool closeAfter;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"407 with a body",
         "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 19\r\n\r\nauthentication only", true,
         "failed to connect to proxy server. Status 407 authentication only"},
        {"403 until close", "HTTP/1.0 403 Forbidden\r\n\r\nnot allowed", true,
         "failed to connect to proxy server. Status 403 not allowed"},
        {"garbage", "garbage\r\n\r\n", true,
         "failed to read connect request proxy response. malformed HTTP status line \"garbage\""},
        {"closes early", "HTTP/1.1 200 Conn", true, "failed to read connect request proxy response. unexpected EOF"},
        {"closes at once", "", true, "failed to read connect request proxy response. EOF"},
        {"head too long", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(40000, 'p') + "\r\n\r\n", false,
         "failed to read connect request proxy response. answer head longer than 16384 bytes"},
    };
    for (const auto& c : cases) {
        ScriptedProxy p([&](net::Conn& conn, const std::string&) {
            net::WriteAll(conn, c.answer);
            if (c.closeAfter) {
                conn.Close();
            } else {
                char b;
                conn.Read(&b, 1);  // until the client gives up
            }
        });
        ProxyDialer d({WithDiscovery(proxyEnv(p.URL(), p.URL()))});
        base::Url u = mustParse("http://127.0.0.1:9");
        auto res = d.DialTCP(&u, nullptr);
        ASSERT_FALSE(res.ok()) << c.name;
        EXPECT_EQ(res.error().Text(), c.want) << c.name;
        p.server.Stop();
    }
}

TEST(WebProxyTest, ConnectRequestAndPortDefaults) {
    LeakCheck leaks;
    ScriptedProxy p([](net::Conn& conn, const std::string&) {
        net::WriteAll(conn, std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    });
    ProxyDialer d({WithDiscovery(proxyEnv(p.URL(), p.URL()))});
    // A host without port and a TLS configuration: ":443" is added, and the caller's URL carries it.
    base::Url broker = mustParse("https://broker.example");
    auto res = d.DialTCP(&broker, std::make_shared<net::TlsConfig>());
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Text(), "failed to connect to proxy server. Status 403 ");
    EXPECT_EQ(broker.Host(), "broker.example:443");
    base::Url target = mustParse("http://camera.example");
    EXPECT_FALSE(d.DialTCP(&target, nullptr).ok());
    EXPECT_EQ(target.Host(), "camera.example:80");
    auto heads = p.Heads();
    ASSERT_EQ(heads.size(), 2u);
    // No credentials, the address in both places.
    EXPECT_EQ(heads[0], "CONNECT broker.example:443 HTTP/1.1\r\nHost: broker.example:443\r\n\r\n");
    EXPECT_EQ(heads[1], "CONNECT camera.example:80 HTTP/1.1\r\nHost: camera.example:80\r\n\r\n");
    p.server.Stop();
}

TEST(WebProxyTest, BytesAfterTheAnswerBelongToTheTunnel) {
    LeakCheck leaks;
    ScriptedProxy p([](net::Conn& conn, const std::string&) {
        net::WriteAll(conn, std::string("HTTP/1.1 200 Connection established\r\n\r\nearly bytes"));
        proxytest::Echo(conn);
    });
    ProxyDialer d({WithDiscovery(proxyEnv(p.URL(), p.URL()))});
    base::Url u = mustParse("http://target.example:81");
    auto c = d.DialTCP(&u, nullptr);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    char buf[11];
    ASSERT_FALSE(net::ReadFull(**c, buf, sizeof buf).err);
    EXPECT_EQ(std::string(buf, sizeof buf), "early bytes");
    EXPECT_EQ(roundTrip(**c, "more\n"), "more\n");
    (*c)->Close();
    p.server.Stop();
}

TEST(WebProxyTest, SilentOrMissingProxy) {
    LeakCheck leaks;
    ScriptedProxy silent([](net::Conn& conn, const std::string&) {
        char b;
        conn.Read(&b, 1);  // never answers
    });
    ProxyDialer d({WithDiscovery(proxyEnv(silent.URL(), silent.URL())), WithConnectTimeout(200ms)});
    base::Url u = mustParse("http://target.example:81");
    auto res = d.DialTCP(&u, nullptr);
    ASSERT_FALSE(res.ok());
    EXPECT_THAT(res.error().Text(), StartsWith("failed to read connect request proxy response. "));
    EXPECT_TRUE(net::IsTimeout(res.error())) << res.error().Text();
    silent.server.Stop();

    std::string gone = "http://127.0.0.1:" + std::to_string(proxytest::FreePort());
    ProxyDialer unreachable({WithDiscovery(proxyEnv(gone, gone))});
    auto r2 = unreachable.DialTCP(&u, nullptr);
    ASSERT_FALSE(r2.ok());
    EXPECT_THAT(r2.error().Text(), StartsWith("failed to connect to proxy. dial tcp"));
    EXPECT_THAT(r2.error().Text(), HasSubstr("connection refused"));
}

TEST(TinyproxyTest, PlainAndTlsThroughARealProxy) {
    LeakCheck leaks;
    proxytest::Tinyproxy tp;
    ASSERT_TRUE(tp.Ok()) << "tinyproxy did not start";
    Pki pki;
    Server plain([](const net::ConnPtr& c) { proxytest::Echo(*c); });
    net::TlsConfig serverConfig = pki.ServerConfig();
    Server secure([&](const net::ConnPtr& c) { proxytest::TlsEcho(c, serverConfig); });
    ProxyDialer d({WithDiscovery(proxyEnv(tp.URL(), tp.URL()))});

    base::Url u = mustParse("http://" + plain.Address());
    auto c = d.DialTCP(&u, nullptr);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_EQ(roundTrip(**c, "through the proxy\n"), "through the proxy\n");
    // Our connection ends at the proxy, so the one connection the target saw is the proxy's. Its port may equal
    // ours: the kernel can give two connections to different destinations the same source port.
    EXPECT_EQ((*c)->RemoteAddr().address, "127.0.0.1:" + std::to_string(tp.Port()));
    EXPECT_EQ(plain.RemoteAddrs().size(), 1U);
    (*c)->Close();

    // TLS with the target inside the tunnel, checked against the caller's roots and the target's name.
    base::Url s = mustParse("https://" + secure.Address());
    auto t = d.DialTCP(&s, pki.ClientConfig());
    ASSERT_TRUE(t.ok()) << t.error().Text();
    auto* tls = dynamic_cast<net::TlsConn*>(t->get());
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(tls->ConnectionState().serverName, "127.0.0.1");
    EXPECT_EQ(roundTrip(**t, "secure tunnel\n"), "secure tunnel\n");
    (*t)->Close();

    // A wrong name inside the tunnel fails the dial as it would directly.
    auto bad = d.DialTCP(&s, pki.ClientConfig("wrong.example"));
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(base::As<net::CertificateVerificationError>(bad.error()), nullptr) << bad.error().Text();
    plain.Stop();
    secure.Stop();
}

TEST(WebProxyTest, HttpsProxyUsesItsOwnTlsSettings) {
    LeakCheck leaks;
    Pki pki;
    testing::Issued client = pki.ca.IssueClient("site-connector");
    std::atomic<bool> clientCertSeen{false};
    std::atomic<bool> handshakeOk{false};
    net::TlsConfig proxyServer = pki.ServerConfig();
    proxyServer.clientAuth = net::ClientAuthType::RequestClientCert;
    // The proxy speaks TLS, answers CONNECT and then echoes what comes through the tunnel.
    Server p([&](const net::ConnPtr& c) {
        auto tls = net::TlsConn::Server(c, proxyServer);
        if (!tls.ok() || (*tls)->Handshake()) {
            return;
        }
        handshakeOk = true;
        clientCertSeen = (*tls)->ConnectionState().clientCertificateSent;
        ReadRequestHead(**tls);
        net::WriteAll(**tls, std::string("HTTP/1.1 200 OK\r\n\r\n"));
        proxytest::Echo(**tls);
        (*tls)->Close();
    });
    std::string proxyURL = "https://localhost:" + p.Address().substr(p.Address().rfind(':') + 1);
    ProxyDialer d({WithDiscovery(proxyEnv(proxyURL, proxyURL)), WithProxyTLSConfig(pki.ClientConfig())});
    // The caller's configuration carries a client certificate meant for the target only.
    auto callerTLS = std::make_shared<net::TlsConfig>();
    callerTLS->certificates = {client.AsCertificate()};
    base::Url u = mustParse("http://target.example:81");
    auto c = d.DialTCP(&u, callerTLS);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_EQ(roundTrip(**c, "hop\n"), "hop\n");
    EXPECT_TRUE(handshakeOk);
    EXPECT_FALSE(clientCertSeen);  // the proxy hop never shows the caller's certificate
    (*c)->Close();

    // Without the proxy's root the hop fails verification.
    ProxyDialer strict({WithDiscovery(proxyEnv(proxyURL, proxyURL))});
    auto bad = strict.DialTCP(&u, nullptr);
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error().Text(), StartsWith("failed to connect to proxy. tls: failed to verify certificate"));
    p.Stop();
}

}  // namespace
}  // namespace kelvane::proxy
