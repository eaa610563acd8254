// The connection loop with the real token validator and realm discovery against the test realm, over the test
// broker with client authentication: each admission limit, a channel's end of validity, configuration updates
// that cut one channel or reconnect, and updates while the realm is down.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "internal/oidc/oidc.h"
#include "internal/proxy/proxy.h"
#include "internal/transport/connection/dialer.h"
#include "internal/transport/router/handler/testing/log_capture.h"
#include "internal/uplinkservice/defaults.h"
#include "internal/uplinkservice/testing/fakes.h"
#include "internal/uplinkservice/uplink_connection.h"
#include "internal/uplinkservicething/features/uplinkfeature/testing/recording_diagnostics.h"
#include "net/errors.h"
#include "net/testing/certs.h"
#include "net/testing/free_port.h"
#include "tests/peers/peers.h"
#include "tools/testbroker/test_broker.h"
#include "tools/testrealm/test_realm.h"

namespace kelvane::uplinkservice {
namespace {

using namespace std::chrono_literals;
using handler::testing::LogCapture;
using uplinkfeature::testing::RecordingDiagnostics;

struct Stream {
    // The tunnel the stream was opened on.
    http2::ClientConnPtr conn;
    http2::ClientStreamPtr st;
    int status = 0;
    std::string body;
};

struct TokensTest : ::testing::Test {
    LogCapture logs;
    kelvane::testing::TestCA ca;
    std::unique_ptr<peers::LoopbackServer> echo;
    std::unique_ptr<testrealm::TestRealm> realm;
    std::shared_ptr<RecordingDiagnostics> diag = std::make_shared<RecordingDiagnostics>();
    UplinkConnectionImplPtr uc;

    void SetUp() override {
        auto e = peers::StartTcpEcho();
        ASSERT_TRUE(e.ok());
        echo = std::move(e).value();
        auto r = testrealm::TestRealm::Start({});
        ASSERT_TRUE(r.ok()) << r.error().Text();
        realm = std::move(r).value();
    }
    void TearDown() override {
        if (uc) {
            uc->Disconnect();
        }
    }

    std::unique_ptr<testbroker::TestBroker> startBroker() {
        auto tls = std::make_shared<net::TlsConfig>();
        tls->certificates.push_back(ca.IssueLocalServer().AsCertificate());
        tls->clientAuth = net::ClientAuthType::RequireAndVerifyClientCert;
        tls->clientCAs = ca.Pool();
        testbroker::Config cfg;
        cfg.tls = tls;
        cfg.clientURL = "https://cloud.test/uplinks/tokens";
        cfg.log = [](const std::string&) {};
        auto b = testbroker::TestBroker::Start(cfg);
        EXPECT_TRUE(b.ok()) << b.error().Text();
        return b.ok() ? std::move(b).value() : nullptr;
    }
    static std::string urlOf(const testbroker::TestBroker& b) {
        const std::string a = b.ListenAddress();
        return "https://localhost:" + a.substr(a.rfind(':') + 1);
    }

    static model::Channel channel(std::vector<std::string> subjects, int limit = 0) {
        model::Channel c;
        c.Targets = model::Targets{{"echo", model::Target{model::Paths({"*"})}}};
        c.Claims = std::vector<model::Claim>{model::Claim{"$.sub", std::move(subjects)}};
        c.Limit = limit;
        return c;
    }
    model::UplinkConnection config(const std::string& address) {
        model::UplinkConnection cfg;
        cfg.Enabled = true;
        cfg.RemoteAddress = address;
        cfg.Access.Realm = realm->Url();
        cfg.Access.Rules = model::Rules{{"cam", channel({"ann", "bob"}, 2)}, {"door", channel({"cid"})}};
        return cfg;
    }

    /// The realm source; the real discovery of the test realm when none is set.
    RealmConfigPtr realmSource;

    void connect(const model::UplinkConnection& cfg) {
        auto roots = realm->Roots();
        if (!realmSource) {
            realmSource = NewRealmConfig(oidc::NewRealmConfig({oidc::WithTrustedRoots(roots)}));
        }
        auto router = router::NewRouter(connection::NewUnlimitedDialer(),
                                        {{"echo", *base::Url::Parse("http://" + echo->Address())}});
        auto made = NewUplinkConnection(
            "up-tokens", &cfg, router, diag, realmSource,
            std::make_shared<testing::FixedClientCert>(testing::TLSCertificateOf(ca.IssueClient("connector"))),
            {WithJwtResolverFactory(JwtValidatorFactory({jwt::WithTrustedRoots(roots)})),
             WithTrustedRoots([this](const std::vector<model::CertificateInfo>&)
                                  -> base::Result<std::shared_ptr<const net::CertPool>> {
                 return std::shared_ptr<const net::CertPool>(ca.Pool());
             }),
             WithBackoffUnit(1ms), WithExpiryCheckInterval(100ms),
             WithBrokerOptions({broker::WithProxyDialer(std::make_shared<proxy::ProxyDialer>(
                 std::vector<proxy::Option>{proxy::WithDiscovery(proxy::NewEnvironmentDiscovery({}))}))})});
        ASSERT_TRUE(made.ok()) << made.error().Text();
        uc = *made;
        ASSERT_FALSE(uc->Connect());
    }

    std::string token(const std::string& user, const std::string& session) {
        auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        auto claims = testrealm::StandardClaims(now.count(), user);
        claims.SetMember("sid", base::json::Value::String(session));
        claims.SetMember("email", base::json::Value::String(user + "@example.test"));
        return realm->Mint("ES256", claims);
    }

    Stream open(testbroker::TestBroker& b, const std::string& user, const std::string& session) {
        Stream s;
        auto tunnel = b.WaitTunnel(10s);
        EXPECT_TRUE(tunnel);
        if (!tunnel) {
            return s;
        }
        http2::ClientRequest req;
        req.method = "CONNECT";
        req.protocol = "connect-tcp";
        req.authority = "cloud.test:443";
        req.path = "/echo/";
        req.header.Set("Connection", "connect-tcp");
        req.header.Set("Authorization", "Bearer " + token(user, session));
        auto st = tunnel->Open(req);
        EXPECT_TRUE(st.ok());
        if (!st.ok()) {
            return s;
        }
        s.conn = tunnel;
        s.st = *st;
        auto res = s.st->Response(net::DeadlineIn(20s));
        EXPECT_TRUE(res.ok()) << res.error().Text();
        s.status = res.ok() ? res->status : 0;
        if (s.status != 200) {
            char buf[4096];
            s.st->SetReadDeadline(net::DeadlineIn(10s));
            for (auto r = s.st->Read(buf, sizeof buf); r.n > 0 || !r.err; r = s.st->Read(buf, sizeof buf)) {
                s.body.append(buf, r.n);
            }
        }
        return s;
    }
    static bool echoes(const Stream& s) {
        if (!s.st || net::WriteAll(*s.st, "ping").err) {
            return false;
        }
        std::string back(4, '\0');
        s.st->SetReadDeadline(net::DeadlineIn(10s));
        return !net::ReadFull(*s.st, back.data(), back.size()).err && back == "ping";
    }
    static bool ends(const Stream& s) {
        s.st->SetReadDeadline(net::DeadlineIn(10s));
        char buf[64];
        for (;;) {
            auto r = s.st->Read(buf, sizeof buf);
            if (r.err) {
                return !net::IsTimeout(r.err);
            }
        }
    }
    void update(const model::UplinkConnection& cfg) { ASSERT_FALSE(uc->Update(cfg)); }
    /// All admitted streams ended: the last count report shows no stream on echo.
    bool drained() { return diag->WaitCounts({{"echo", 0}}); }
};

TEST_F(TokensTest, EachLimitRefusesWithItsMessage) {
    auto broker = startBroker();
    ASSERT_TRUE(broker);
    auto cfg = config(urlOf(*broker));
    connect(cfg);
    ASSERT_TRUE(diag->WaitStatus("CONNECTED"));

    struct Phase {
        const char* name;
        std::function<void(model::UplinkConnection&)> limits;
        std::vector<std::pair<std::string, std::string>> admitted;
        std::pair<std::string, std::string> refused;
        std::string message;
    };
    const std::vector<Phase> phases{
        {"channel",
         [](model::UplinkConnection&) {},
         {{"ann", "s1"}, {"bob", "s2"}},
         {"ann", "s1"},
         "too many connections for endpoint echo, configured limit: 2"},
        {"connections",
         [](model::UplinkConnection& c) {
             (*c.Access.Rules)["cam"].Limit = 0;
             c.Access.ConnectionLimit = 2;
         },
         {{"ann", "s1"}, {"bob", "s2"}},
         {"cid", "s3"},
         "too many connections, configured limit: 2"},
        {"connections per user",
         [](model::UplinkConnection& c) { c.Access.ConnectionLimitPerUser = 1; },
         {{"ann", "s1"}},
         {"ann", "s4"},
         "too many connections for user, configured limit: 1"},
        {"sessions",
         [](model::UplinkConnection& c) { c.Access.SessionLimit = 1; },
         {{"ann", "s1"}},
         {"bob", "s2"},
         "too many sessions, configured limit: 1"},
        {"sessions per user",
         [](model::UplinkConnection& c) {
             c.Access.SessionLimit = 0;
             c.Access.ConnectionLimitPerUser = 0;
             c.Access.SessionLimitPerUser = 1;
         },
         {{"ann", "s1"}, {"ann", "s1"}},
         {"ann", "s5"},
         "too many sessions for user, configured limit: 1"},
    };
    for (const auto& p : phases) {
        SCOPED_TRACE(p.name);
        p.limits(cfg);
        update(cfg);
        std::vector<Stream> open;
        for (const auto& [user, session] : p.admitted) {
            std::size_t before = diag->Counts().size();
            open.push_back(this->open(*broker, user, session));
            ASSERT_EQ(open.back().status, 200) << open.back().body;
            EXPECT_EQ(diag->Counts().size(), before + 1);
        }
        std::size_t before = diag->Counts().size();
        auto refused = this->open(*broker, p.refused.first, p.refused.second);
        EXPECT_EQ(refused.status, 429);
        EXPECT_NE(refused.body.find(p.message), std::string::npos) << refused.body;
        EXPECT_TRUE(diag->WaitFor([&](const auto&) { return diag->Counts().size() >= before + 1; }));
        for (const auto& s : open) {
            EXPECT_TRUE(echoes(s));
            s.st->Close();
        }
        EXPECT_TRUE(drained());
    }
}

TEST_F(TokensTest, ValidityAndUpdatesCutWhatTheyMust) {
    auto broker = startBroker();
    ASSERT_TRUE(broker);
    auto cfg = config(urlOf(*broker));
    connect(cfg);
    ASSERT_TRUE(diag->WaitStatus("CONNECTED"));

    // An update that ends door's validity cuts door only.
    auto cam = open(*broker, "ann", "s1");
    auto door = open(*broker, "cid", "s3");
    ASSERT_EQ(cam.status, 200);
    ASSERT_EQ(door.status, 200);
    (*cfg.Access.Rules)["door"].ValidUntil = base::Time::Now().Add(-1s);
    update(cfg);
    EXPECT_TRUE(ends(door));
    EXPECT_TRUE(echoes(cam));
    EXPECT_TRUE(logs.Has("Disconnect `door` stream after config change"));
    // ... and the validator refuses door's tokens from now on.
    auto late = open(*broker, "cid", "s3");
    EXPECT_EQ(late.status, 401);
    EXPECT_NE(late.body.find("access denied - expired"), std::string::npos) << late.body;

    // cam's validity ends while its stream is open: the expiry checker cuts it.
    base::Time soon = base::Time::Now().Add(3s);
    (*cfg.Access.Rules)["cam"].ValidUntil = soon;
    update(cfg);
    EXPECT_TRUE(echoes(cam));
    EXPECT_TRUE(ends(cam));
    EXPECT_TRUE(logs.WaitFor("Connection to cam was valid until " + soon.UTC().String() + ". Close connection now"));
    EXPECT_TRUE(drained());

    // Another broker address: the uplink reconnects there.
    (*cfg.Access.Rules)["cam"].ValidUntil = {};
    (*cfg.Access.Rules)["door"].ValidUntil = {};
    auto second = startBroker();
    ASSERT_TRUE(second);
    std::size_t mark = diag->Size();
    cfg.RemoteAddress = urlOf(*second);
    update(cfg);
    ASSERT_TRUE(diag->WaitStatus("CONNECTED", "", mark));
    auto again = open(*second, "ann", "s1");
    ASSERT_EQ(again.status, 200);

    // The realm goes down. The same realm: E_CONFIG, the loop and its stream stay.
    realm->Stop();
    mark = diag->Size();
    (*cfg.Access.Rules)["yard"] = channel({"dan"});
    EXPECT_TRUE(uc->Update(cfg));
    EXPECT_TRUE(diag->WaitStatus("ERROR", "E_CONFIG", mark));
    EXPECT_TRUE(echoes(again));
    // A new realm that is down: E_CONFIG, the loop stops and none starts.
    mark = diag->Size();
    cfg.Access.Realm = "https://127.0.0.1:" + std::to_string(kelvane::testing::FreePort());
    EXPECT_TRUE(uc->Update(cfg));
    EXPECT_TRUE(diag->WaitStatus("DISCONNECTED", "", mark));
    EXPECT_TRUE(diag->WaitStatus("ERROR", "E_CONFIG", mark));
    EXPECT_TRUE(ends(again));
    second->NextUpgrade(1s);
    EXPECT_FALSE(second->NextUpgrade(300ms));
}

TEST_F(TokensTest, RealmWithAnHttpKeySetURLLetsTheTunnelUpAndRefusesEveryToken) {
    auto fake = std::make_shared<testing::FakeRealm>();
    fake->SetRecord(realm->Url(), RealmRecord{"http://127.0.0.1:1/keys", realm->Url() + "/auth"});
    realmSource = fake;
    auto broker = startBroker();
    ASSERT_TRUE(broker);
    connect(config(urlOf(*broker)));
    ASSERT_TRUE(diag->WaitStatus("CONNECTED"));
    auto refused = open(*broker, "ann", "s1");
    EXPECT_EQ(refused.status, 401);
    EXPECT_NE(refused.body.find("refresh JWKS error: invalid URI - only https supported"), std::string::npos)
        << refused.body;
}

}  // namespace
}  // namespace kelvane::uplinkservice
