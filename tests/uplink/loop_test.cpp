// The connection loop against the real test broker over TLS with client authentication: the request entry,
// admission limits, expiry, configuration updates, every broker fault, back-off and stop. The realm and the
// token validator are stand-ins here (tokens map to channels); the end-to-end test uses the real ones.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/timetext.h"
#include "internal/proxy/proxy.h"
#include "internal/proxy/testing/peers.h"
#include "internal/transport/connection/dialer.h"
#include "internal/transport/router/handler/testing/log_capture.h"
#include "internal/transport/tracking/measurable_conn.h"
#include "internal/uplinkservice/testing/fakes.h"
#include "internal/uplinkservice/uplink_connection.h"
#include "internal/uplinkservicething/features/uplinkfeature/testing/recording_diagnostics.h"
#include "net/errors.h"
#include "net/testing/certs.h"
#include "net/testing/free_port.h"
#include "net/testing/leak_check.h"
#include "tests/peers/peers.h"
#include "tools/testbroker/load.h"
#include "tools/testbroker/test_broker.h"

namespace kelvane::uplinkservice {
namespace {

using namespace std::chrono_literals;
using handler::testing::LogCapture;
using uplinkfeature::testing::RecordingDiagnostics;

constexpr const char* kRealm = "https://realm.test/realms/site";
constexpr const char* kClientURL = "https://cloud.test/uplinks/7";

std::shared_ptr<const proxy::ProxyDialer> direct() {
    return std::make_shared<proxy::ProxyDialer>(
        std::vector<proxy::Option>{proxy::WithDiscovery(proxy::NewEnvironmentDiscovery({}))});
}

base::Url url(const std::string& text) {
    auto u = base::Url::Parse(text);
    EXPECT_TRUE(u.ok()) << text;
    return u.ok() ? *u : base::Url();
}

std::string port(const std::string& address) { return address.substr(address.rfind(':') + 1); }

struct Opened {
    // The tunnel the stream was opened on.
    http2::ClientConnPtr conn;
    http2::ClientStreamPtr stream;
    int status = 0;
    http::Header header;
    std::string body;  // read to the end for answers other than 200
};

struct LoopTest : ::testing::Test {
    LogCapture logs;
    kelvane::testing::TestCA ca;
    std::unique_ptr<peers::LoopbackServer> echo;
    std::unique_ptr<peers::ScriptedHttp> web;
    std::shared_ptr<RecordingDiagnostics> diag = std::make_shared<RecordingDiagnostics>();
    std::shared_ptr<testing::FakeRealm> realm = std::make_shared<testing::FakeRealm>();
    testing::FakeResolvers resolvers;
    std::shared_ptr<const clientcert::ClientCertProvider> cert =
        std::make_shared<testing::FixedClientCert>(testing::TLSCertificateOf(ca.IssueClient("connector")));
    std::shared_ptr<const net::CertPool> roots = ca.Pool();
    std::vector<Option> extra;
    std::unique_ptr<testbroker::TestBroker> broker;
    UplinkConnectionImplPtr uc;

    void SetUp() override {
        auto e = peers::StartTcpEcho();
        ASSERT_TRUE(e.ok());
        echo = std::move(e).value();
        auto w = peers::ScriptedHttp::Start([](const peers::SeenRequest&) {
            return peers::Action{peers::Action::Answer, peers::OkResponse("hello")};
        });
        ASSERT_TRUE(w.ok());
        web = std::move(w).value();
    }
    void TearDown() override {
        if (uc) {
            uc->Disconnect();
        }
    }

    testbroker::Config brokerConfig() {
        auto tls = std::make_shared<net::TlsConfig>();
        tls->certificates.push_back(ca.IssueLocalServer().AsCertificate());
        tls->clientAuth = net::ClientAuthType::RequireAndVerifyClientCert;
        tls->clientCAs = ca.Pool();
        testbroker::Config cfg;
        cfg.tls = tls;
        cfg.clientURL = kClientURL;
        cfg.pingInterval = 100ms;
        cfg.log = [](const std::string&) {};
        return cfg;
    }
    std::unique_ptr<testbroker::TestBroker> start(testbroker::Config cfg) {
        auto b = testbroker::TestBroker::Start(std::move(cfg));
        EXPECT_TRUE(b.ok()) << b.error().Text();
        return b.ok() ? std::move(b).value() : nullptr;
    }
    std::string brokerURL(const testbroker::TestBroker& b) { return "https://localhost:" + port(b.ListenAddress()); }

    model::UplinkConnection config(const std::string& address) {
        model::UplinkConnection cfg;
        cfg.Enabled = true;
        cfg.RemoteAddress = address;
        cfg.Access.Realm = kRealm;
        model::Channel ch;
        ch.Targets = model::Targets{{"echo", model::Target{model::Paths({"*"})}}};
        cfg.Access.Rules = model::Rules{{"cam", ch}, {"door", ch}};
        return cfg;
    }

    std::vector<Option> options() {
        std::vector<Option> opts{
            WithJwtResolverFactory(resolvers.Factory()),
            WithTrustedRoots([this](const std::vector<model::CertificateInfo>&)
                                 -> base::Result<std::shared_ptr<const net::CertPool>> { return roots; }),
            WithBackoffUnit(1ms),
            WithExpiryCheckInterval(50ms),
            WithBrokerOptions({broker::WithProxyDialer(direct())}),
        };
        opts.insert(opts.end(), extra.begin(), extra.end());
        return opts;
    }

    UplinkConnectionImplPtr connect(const model::UplinkConnection& cfg) {
        auto router = router::NewRouter(connection::NewUnlimitedDialer(), {{"echo", url("http://" + echo->Address())},
                                                                           {"web", url("http://" + web->Address())}});
        auto made = NewUplinkConnection("up-7", &cfg, router, diag, realm, cert, options());
        EXPECT_TRUE(made.ok()) << made.error().Text();
        if (!made.ok()) {
            return nullptr;
        }
        EXPECT_FALSE((*made)->Connect());
        return *made;
    }

    /// Starts a broker and an uplink to it and waits until the tunnel is up.
    void up(model::UplinkConnection cfg = {}, const testbroker::Config& bcfg = {}) {
        broker = start(bcfg.tls ? bcfg : brokerConfig());
        ASSERT_TRUE(broker);
        if (cfg.RemoteAddress.empty()) {
            cfg = config(brokerURL(*broker));
        }
        uc = connect(cfg);
        ASSERT_TRUE(uc);
        ASSERT_TRUE(diag->WaitStatus("CONNECTED"));
        ASSERT_TRUE(broker->WaitTunnel(10s));
    }

    void grant(const std::string& token, const std::string& channel, const std::string& user,
               const std::string& session, int limit = 0, base::Time validUntil = {}, std::string target = "echo") {
        resolvers.Grant("Bearer " + token,
                        model::ChannelInfo{channel, std::move(target), limit, user, validUntil, session});
    }

    /// Opens a stream through the tunnel: a connect-tcp CONNECT to /echo/, or another request.
    Opened open(const std::string& token, const std::string& method = "CONNECT", const std::string& path = "/echo/") {
        Opened o;
        auto tunnel = broker->WaitTunnel(10s);
        EXPECT_TRUE(tunnel);
        if (!tunnel) {
            return o;
        }
        http2::ClientRequest req;
        req.method = method;
        req.authority = "cloud.test:443";
        req.path = path;
        if (method == "CONNECT") {
            req.protocol = "connect-tcp";
            req.header.Set("Connection", "connect-tcp");
        } else {
            req.endStream = true;
        }
        if (!token.empty()) {
            req.header.Set("Authorization", "Bearer " + token);
        }
        auto st = tunnel->Open(req);
        EXPECT_TRUE(st.ok()) << st.error().Text();
        if (!st.ok()) {
            return o;
        }
        o.conn = tunnel;
        o.stream = *st;
        auto res = o.stream->Response(net::DeadlineIn(20s));
        EXPECT_TRUE(res.ok()) << res.error().Text();
        if (!res.ok()) {
            return o;
        }
        o.status = res->status;
        o.header = res->header;
        if (o.status != 200 || method != "CONNECT") {
            o.body = readAll(*o.stream);
        }
        return o;
    }

    static std::string readAll(net::Reader& r) {
        std::string out;
        char buf[4096];
        for (;;) {
            auto res = r.Read(buf, sizeof buf);
            out.append(buf, res.n);
            if (res.err || out.size() > (1 << 20)) {
                return out;
            }
        }
    }

    /// Whether bytes written to an open stream come back.
    static bool echoes(const Opened& o, const std::string& text) {
        if (!o.stream || net::WriteAll(*o.stream, text).err) {
            return false;
        }
        o.stream->SetReadDeadline(net::DeadlineIn(10s));
        std::string back(text.size(), '\0');
        return !net::ReadFull(*o.stream, back.data(), back.size()).err && back == text;
    }

    /// Waits until reading the stream ends (it was cut).
    static bool ends(const Opened& o, std::chrono::seconds within = 10s) {
        o.stream->SetReadDeadline(net::DeadlineIn(within));
        char buf[256];
        for (;;) {
            auto res = o.stream->Read(buf, sizeof buf);
            if (res.err) {
                return !net::IsTimeout(res.err);
            }
        }
    }

    int countStatus(std::string_view state, std::string_view code = "") {
        int n = 0;
        for (const auto& s : diag->Statuses()) {
            n += s.State == state && (code.empty() || s.ErrorCode == code) ? 1 : 0;
        }
        return n;
    }
};

TEST_F(LoopTest, TunnelServesAuthorisedStreamsAndAnswersTheRest) {
    kelvane::testing::LeakCheck leaks;
    up();
    auto upgrade = broker->NextUpgrade(5s);
    ASSERT_TRUE(upgrade);
    EXPECT_TRUE(upgrade->clientCertificate);
    auto statuses = diag->Statuses();
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], model::NewConnectionPropertiesDisconnected());
    EXPECT_EQ(statuses[1], model::NewConnectionPropertiesConnected(kClientURL));
    EXPECT_TRUE(logs.Has("Connection to Video Broker established"));

    // The metadata document needs no token; the same path with another method does.
    auto meta = open("", "GET", "/.well-known/oauth-protected-resource");
    EXPECT_EQ(meta.status, 200);
    EXPECT_EQ(meta.header.Get("Content-Type"), "text/json");
    EXPECT_NE(meta.body.find("\"jwks_uri\":\"https://realm.test/realms/site/jwks\""), std::string::npos) << meta.body;
    auto post = open("", "POST", "/.well-known/oauth-protected-resource");
    EXPECT_EQ(post.status, 401);

    auto refused = open("forged", "GET", "/echo/x");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header.Get("Content-Type"), "application/problem+json");
    EXPECT_FALSE(refused.header.Get("Traceparent").empty());
    EXPECT_NE(refused.body.find("\"detail\":\"User authorization failed\""), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("jwt auth: unknown token"), std::string::npos) << refused.body;

    grant("lost", "cam", "ann", "s1", 0, {}, "nowhere");
    auto unrouted = open("lost", "GET", "/nowhere/x");
    EXPECT_EQ(unrouted.status, 501);
    EXPECT_NE(unrouted.body.find("\"detail\":\"Request processing failed\""), std::string::npos) << unrouted.body;
    EXPECT_TRUE(diag->WaitCounts({{"nowhere", 0}}));

    base::Time until = base::Time::Now().Add(24h);
    grant("good", "cam", "ann", "s1", 0, until);
    std::size_t mark = diag->Size();
    auto stream = open("good");
    ASSERT_EQ(stream.status, 200);
    EXPECT_EQ(stream.header.Get("Expires"), base::FormatHTTPDate(until));
    EXPECT_TRUE(echoes(stream, "through the uplink"));
    EXPECT_EQ(uc->StreamCount(), (std::map<std::string, int>{{"cam", 1}}));
    EXPECT_EQ(diag->Counts().back(), (std::map<std::string, int>{{"echo", 1}, {"nowhere", 0}}));
    stream.stream->Close();
    EXPECT_TRUE(diag->WaitCounts({{"echo", 0}, {"nowhere", 0}}));
    EXPECT_GT(diag->Size(), mark + 1);

    uc->Disconnect();
    EXPECT_EQ(diag->Statuses().back(), model::NewConnectionPropertiesDisconnected());
    EXPECT_TRUE(logs.Has("Connection timeout checker stopped"));
    uc.reset();
    broker->Stop();
    broker.reset();
    echo->Close();
}

TEST_F(LoopTest, RequestDumpMasksTheCredentials) {
    extra.push_back(WithHTTPDump(true));
    up();
    grant("secret-token-text", "cam", "ann", "s1", 0, {}, "web");
    auto answer = open("secret-token-text", "GET", "/web/index.html");
    EXPECT_EQ(answer.status, 200);
    ASSERT_TRUE(logs.WaitFor("Request: GET /web/index.html HTTP/2.0"));
    EXPECT_TRUE(logs.Has("Authorization: Bearer ***"));
    EXPECT_FALSE(logs.Has("secret-token-text"));
}

TEST_F(LoopTest, AdmissionRefusesAtEachLimitAndReportsEveryStream) {
    struct Case {
        const char* name;
        int connectionLimit, userConnectionLimit, sessionLimit, userSessionLimit, channelLimit;
        // user and session of each stream; all but the last are admitted, the last is refused
        std::vector<std::pair<std::string, std::string>> streams;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"sessions", 0, 0, 1, 0, 0, {{"ann", "s1"}, {"ann", "s1"}}, "too many sessions, configured limit: 1"},
        {"sessions per user",
         0,
         0,
         0,
         1,
         0,
         {{"ann", "s1"}, {"ann", "s1"}, {"bob", "s2"}, {"ann", "s3"}},
         "too many sessions for user, configured limit: 1"},
        {"connections",
         2,
         0,
         0,
         0,
         0,
         {{"ann", "s1"}, {"bob", "s2"}, {"cid", "s3"}},
         "too many connections, configured limit: 2"},
        {"connections per user",
         0,
         1,
         0,
         0,
         0,
         {{"bob", "s2"}, {"ann", "s1"}, {"ann", "s4"}},
         "too many connections for user, configured limit: 1"},
        {"channel",
         0,
         0,
         0,
         0,
         2,
         {{"ann", "s1"}, {"bob", "s2"}, {"cid", "s3"}},
         "too many connections for endpoint echo, configured limit: 2"},
    };
    broker = start(brokerConfig());
    ASSERT_TRUE(broker);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = config(brokerURL(*broker));
        cfg.Access.ConnectionLimit = c.connectionLimit;
        cfg.Access.ConnectionLimitPerUser = c.userConnectionLimit;
        cfg.Access.SessionLimit = c.sessionLimit;
        cfg.Access.SessionLimitPerUser = c.userSessionLimit;
        std::size_t from = diag->Size();
        uc = connect(cfg);
        ASSERT_TRUE(diag->WaitStatus("CONNECTED", "", from));
        std::vector<Opened> admitted;
        for (std::size_t i = 0; i < c.streams.size(); ++i) {
            const auto& [user, session] = c.streams[i];
            std::string token = user;
            token.append("-").append(session);
            grant(token, "cam", user, session, c.channelLimit);
            std::size_t before = diag->Counts().size();
            auto o = open(token);
            if (i + 1 < c.streams.size()) {
                ASSERT_EQ(o.status, 200) << "stream " << i;
                // Admitted: one count report showing the new stream.
                EXPECT_EQ(diag->Counts().size(), before + 1);
                EXPECT_EQ(diag->Counts().back().at("echo"), static_cast<int>(i + 1));
                admitted.push_back(std::move(o));
            } else {
                EXPECT_EQ(o.status, 429);
                EXPECT_NE(o.body.find("\"detail\":\"Too many parallel connections, please try again later\""),
                          std::string::npos)
                    << o.body;
                EXPECT_NE(o.body.find(c.refusal), std::string::npos) << o.body;
                // Refused: one report, at its release, with the old count.
                EXPECT_TRUE(diag->WaitFor([&](const auto&) { return diag->Counts().size() >= before + 1; }));
                EXPECT_EQ(diag->Counts().back().at("echo"), static_cast<int>(admitted.size()));
            }
        }
        for (const auto& o : admitted) {
            EXPECT_TRUE(echoes(o, "still open"));
            o.stream->Close();
        }
        EXPECT_TRUE(diag->WaitCounts({{"echo", 0}}));
        uc->Disconnect();
        uc.reset();
    }
}

/// Records like its base; once held, the next count report waits inside the consumer until released, as a
/// consumer publishing to a stalled broker does.
struct StallingDiagnostics : RecordingDiagnostics {
    std::atomic<bool> hold{false};
    base::Chan<base::Unit> entered{1};
    base::Chan<base::Unit> released;

    void ConnectionCountChanged(const std::string& id, const std::map<std::string, int>& counts) override {
        if (hold.exchange(false)) {
            entered.TrySend(base::Unit{});
            released.RecvFor(30s);
        }
        RecordingDiagnostics::ConnectionCountChanged(id, counts);
    }
};

TEST_F(LoopTest, AStalledCountConsumerDoesNotHoldUpOtherStreams) {
    auto stalling = std::make_shared<StallingDiagnostics>();
    diag = stalling;
    up();
    grant("first", "cam", "ann", "s1");
    grant("second", "door", "bob", "s2");
    stalling->hold = true;
    base::Chan<Opened> firstOpened(1);
    base::Go([this, firstOpened]() mutable { firstOpened.Send(open("first")); });
    ASSERT_TRUE(stalling->entered.RecvFor(20s));

    // The first stream's report is stuck in the consumer; the second is admitted, served and closed meanwhile.
    auto second = open("second");
    ASSERT_EQ(second.status, 200);
    EXPECT_TRUE(echoes(second, "not held"));
    EXPECT_EQ(uc->StreamCount(), (std::map<std::string, int>{{"cam", 1}, {"door", 1}}));
    second.stream->Close();
    EXPECT_TRUE(logs.WaitFor("Decrement SessionsPerUser to 0 (sessionId: s2)"));

    stalling->released.Close();
    auto first = firstOpened.RecvFor(20s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    // The newest counts arrive after the stalled report, and no older snapshot follows them.
    EXPECT_TRUE(diag->WaitCounts({{"echo", 1}}));
    first->stream->Close();
    EXPECT_TRUE(diag->WaitCounts({{"echo", 0}}));
    std::vector<int> echoCounts;
    for (const auto& c : diag->Counts()) {
        echoCounts.push_back(c.at("echo"));
    }
    // The book went 1, 2, 1, 0; the snapshot of 2 may have been replaced by the newer 1 while the report stalled.
    const std::vector<int> all{1, 2, 1, 0};
    const std::vector<int> coalesced{1, 1, 0};
    EXPECT_TRUE(echoCounts == all || echoCounts == coalesced) << ::testing::PrintToString(echoCounts);
}

TEST_F(LoopTest, ChannelWhoseValidityEndsIsCutAndOthersStay) {
    up();
    base::Time soon = base::Time::Now().Add(3s);
    auto cfg = uc->Config();
    (*cfg.Access.Rules)["cam"].ValidUntil = soon;
    ASSERT_FALSE(uc->Update(cfg));
    grant("cam", "cam", "ann", "s1", 0, soon);
    grant("door", "door", "bob", "s2");
    auto cam = open("cam");
    auto door = open("door");
    ASSERT_EQ(cam.status, 200);
    ASSERT_EQ(door.status, 200);
    EXPECT_TRUE(ends(cam));
    EXPECT_TRUE(logs.WaitFor("Connection to cam was valid until " + soon.UTC().String() + ". Close connection now"));
    EXPECT_TRUE(echoes(door, "door stays"));
    // The cut stream leaves the book when its handler has returned, shortly after the client saw its end.
    EXPECT_TRUE(diag->WaitCounts({{"echo", 1}}));
    EXPECT_EQ(uc->StreamCount(), (std::map<std::string, int>{{"door", 1}}));
}

TEST_F(LoopTest, UpdateThatShortensOneChannelCutsOnlyThatChannel) {
    up();
    grant("cam", "cam", "ann", "s1");
    grant("door", "door", "bob", "s2");
    auto cam = open("cam");
    auto door = open("door");
    ASSERT_EQ(cam.status, 200);
    ASSERT_EQ(door.status, 200);
    std::size_t mark = diag->Size();
    auto cfg = uc->Config();
    (*cfg.Access.Rules)["cam"].ValidUntil = base::Time::Now().Add(-1s);
    ASSERT_FALSE(uc->Update(cfg));
    EXPECT_TRUE(logs.Has("Disconnect `cam` stream after config change"));
    EXPECT_FALSE(logs.Has("Disconnect upstream after config change"));
    EXPECT_TRUE(ends(cam));
    EXPECT_TRUE(echoes(door, "door stays"));
    // The loop went on: no new status, no new upgrade.
    EXPECT_FALSE(diag->WaitStatus("DISCONNECTED", "", mark, 200ms));
    broker->NextUpgrade(1s);
    EXPECT_FALSE(broker->NextUpgrade(200ms));
}

TEST_F(LoopTest, UpdateThatChangesTheAddressReconnects) {
    up();
    auto second = start(brokerConfig());
    ASSERT_TRUE(second);
    auto first = resolvers.Last();
    std::size_t mark = diag->Size();
    auto cfg = uc->Config();
    cfg.RemoteAddress = brokerURL(*second);
    ASSERT_FALSE(uc->Update(cfg));
    EXPECT_TRUE(logs.Has("Disconnect upstream after config change"));
    EXPECT_TRUE(diag->WaitStatus("CONNECTED", "", mark));
    EXPECT_TRUE(second->NextUpgrade(10s));
    EXPECT_TRUE(first->Stopped());
    EXPECT_EQ(resolvers.Made().size(), 2u);
}

TEST_F(LoopTest, UpdateWithTheRealmDownReportsAndKeepsOrStopsTheLoop) {
    up();
    grant("cam", "cam", "ann", "s1");
    auto cam = open("cam");
    ASSERT_EQ(cam.status, 200);
    auto resolver = resolvers.Last();
    auto before = resolver->Rules();

    // Same realm, down: E_CONFIG; the loop, its stream and the old rules stay.
    realm->SetDown(kRealm, true);
    std::size_t mark = diag->Size();
    auto cfg = uc->Config();
    (*cfg.Access.Rules)["yard"] = (*cfg.Access.Rules)["cam"];
    EXPECT_EQ(uc->Update(cfg).Text(), "realm https://realm.test/realms/site is down");
    EXPECT_TRUE(diag->WaitStatus("ERROR", "E_CONFIG", mark));
    EXPECT_EQ(resolver->Rules(), before);
    EXPECT_TRUE(echoes(cam, "loop kept"));

    // A new realm that is down: the loop stops and none starts.
    realm->SetDown("https://new.test", true);
    mark = diag->Size();
    cfg.Access.Realm = "https://new.test";
    EXPECT_EQ(uc->Update(cfg).Text(), "realm https://new.test is down");
    EXPECT_TRUE(diag->WaitStatus("DISCONNECTED", "", mark));
    EXPECT_TRUE(diag->WaitStatus("ERROR", "E_CONFIG", mark));
    EXPECT_TRUE(ends(cam));
    EXPECT_TRUE(uc->StreamCount().empty());
    broker->NextUpgrade(1s);
    EXPECT_FALSE(broker->NextUpgrade(300ms));
}

TEST_F(LoopTest, RefusedDialBacksOffUpToAMinute) {
    auto cfg = config("https://127.0.0.1:" + std::to_string(kelvane::testing::FreePort()));
    uc = connect(cfg);
    ASSERT_TRUE(diag->WaitFor([&](const auto&) { return countStatus("ERROR", "E_CONNECTION") >= 8; }));
    uc->Disconnect();
    for (const auto& s : diag->Statuses()) {
        if (s.State == "ERROR") {
            EXPECT_EQ(s.ErrorCode, "E_CONNECTION");
            EXPECT_EQ(s.ErrorMessage.rfind("connection to Video Broker failed: ", 0), 0u) << s.ErrorMessage;
        }
    }
    const std::vector<std::pair<int, int>> waits{{0, 0}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 60}, {7, 60}};
    for (auto [retry, secs] : waits) {
        EXPECT_TRUE(logs.Has(base::Sprintf("Try to connect to target (retry: %d. Sec: %d)", retry, secs))) << retry;
    }
}

TEST_F(LoopTest, BrokerFaultsAreTriedAgain) {
    struct Case {
        const char* name;
        std::function<void(LoopTest&, testbroker::Config&)> arrange;
        // what must be seen twice: the fault is met, then met again on the next attempt
        std::string state, code;
    };
    const std::vector<Case> cases{
        {"broker drops the tunnel",
         [](LoopTest&, testbroker::Config& b) {
             b.misbehave = testbroker::Misbehaviour::DropAfter;
             b.dropAfter = 200ms;
         },
         "CONNECTED", ""},
        {"silent broker",
         [](LoopTest& t, testbroker::Config& b) {
             b.misbehave = testbroker::Misbehaviour::SilentAfterUpgrade;
             t.extra.push_back(WithBrokerOptions({broker::WithProxyDialer(direct()), broker::WithStaleLimit(300ms),
                                                  broker::WithMeteringOptions({tracking::WithTickerInterval(50ms)})}));
         },
         "CONNECTED", ""},
        {"untrusted broker certificate",
         [](LoopTest& t, testbroker::Config&) { t.roots = kelvane::testing::TestCA("Other Root").Pool(); }, "ERROR",
         "E_CONNECTION"},
        {"realm down", [](LoopTest& t, testbroker::Config&) { t.realm->SetDown(kRealm, true); }, "ERROR", "E_OIDC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        diag = std::make_shared<RecordingDiagnostics>();
        realm = std::make_shared<testing::FakeRealm>();
        roots = ca.Pool();
        extra.clear();
        logs.Clear();
        auto bcfg = brokerConfig();
        c.arrange(*this, bcfg);
        broker = start(bcfg);
        ASSERT_TRUE(broker);
        uc = connect(config(brokerURL(*broker)));
        EXPECT_TRUE(diag->WaitFor([&](const auto&) { return countStatus(c.state, c.code) >= 2; }));
        if (c.state == "CONNECTED") {
            // A tunnel that was up is dialled again at once, and nothing is reported in between.
            EXPECT_GE(logs.Count("Try to connect to target (retry: 0. Sec: 0)"), 2);
            EXPECT_EQ(countStatus("ERROR"), 0);
        }
        uc->Disconnect();
        uc.reset();
        broker.reset();
    }
    // The realm coming back lets the tunnel up.
    diag = std::make_shared<RecordingDiagnostics>();
    realm = std::make_shared<testing::FakeRealm>();
    realm->SetDown(kRealm, true);
    broker = start(brokerConfig());
    uc = connect(config(brokerURL(*broker)));
    ASSERT_TRUE(diag->WaitStatus("ERROR", "E_OIDC"));
    realm->SetDown(kRealm, false);
    EXPECT_TRUE(diag->WaitStatus("CONNECTED"));
}

TEST_F(LoopTest, BrokerThroughAWebProxy) {
    proxytest::Tinyproxy tinyproxy;
    ASSERT_TRUE(tinyproxy.Ok());
    proxy::Environment env;
    env.httpsProxy = tinyproxy.URL();
    extra.push_back(WithBrokerOptions({broker::WithProxyDialer(std::make_shared<proxy::ProxyDialer>(
        std::vector<proxy::Option>{proxy::WithDiscovery(proxy::NewEnvironmentDiscovery(env))}))}));
    up();
    grant("cam", "cam", "ann", "s1");
    auto cam = open("cam");
    ASSERT_EQ(cam.status, 200);
    EXPECT_TRUE(echoes(cam, "via the proxy"));
}

TEST_F(LoopTest, TargetFailuresEndTheLoop) {
    struct Case {
        const char* name;
        std::function<void(LoopTest&)> arrange;
        std::string address;
        std::string code, message;
    };
    const std::vector<Case> cases{
        {"no client certificate",
         [](LoopTest& t) {
             t.cert = std::make_shared<testing::FixedClientCert>(base::Error::New("no key in any provider"));
         },
         "", "E_CLIENT_CERT", "no key in any provider"},
        {"no trusted roots",
         [](LoopTest& t) {
             t.extra.push_back(WithTrustedRoots(
                 [](const std::vector<model::CertificateInfo>&) -> base::Result<std::shared_ptr<const net::CertPool>> {
                     return base::Error::New("no trusted root found");
                 }));
         },
         "", "E_CONFIG", "no trusted root found"},
        {"bad broker address", [](LoopTest&) {}, "ftp://broker.test", "E_CONFIG",
         "expected https or http url scheme, but got ftp"},
    };
    broker = start(brokerConfig());
    ASSERT_TRUE(broker);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        diag = std::make_shared<RecordingDiagnostics>();
        extra.clear();
        c.arrange(*this);
        uc = connect(config(c.address.empty() ? brokerURL(*broker) : c.address));
        ASSERT_TRUE(diag->WaitStatus("ERROR", c.code));
        EXPECT_TRUE(logs.WaitFor("Failed to get target - stop connection loop: " + c.message + " (" + c.code + ")"));
        // The loop has ended by itself and stays so: no further attempt, and Connect refuses.
        EXPECT_FALSE(diag->WaitFor([&](const auto&) { return diag->Statuses().size() > 2; }, 300ms));
        EXPECT_EQ(diag->Statuses().back().ErrorMessage, c.message);
        EXPECT_EQ(uc->Connect().Text(), "uplink connection loop for 'up-7' already exists");
        uc->Disconnect();
        uc.reset();
    }
    EXPECT_FALSE(broker->NextUpgrade(100ms));
}

TEST_F(LoopTest, StopEndsTheLoopAtOnce) {
    kelvane::testing::LeakCheck leaks;
    {
        // A wait of two hours after the first failed attempt: only the stop can end it.
        extra.push_back(WithBackoffUnit(1h));
        uc = connect(config("https://127.0.0.1:" + std::to_string(kelvane::testing::FreePort())));
        ASSERT_TRUE(diag->WaitStatus("ERROR", "E_CONNECTION"));
        ASSERT_TRUE(logs.WaitFor("Try to connect to target (retry: 1. Sec: 2)"));
        uc->Disconnect();
        EXPECT_EQ(diag->Statuses().back(), model::NewConnectionPropertiesDisconnected());
        EXPECT_TRUE(logs.Has("Stop connection"));
        uc.reset();
    }
    {
        extra.clear();
        diag = std::make_shared<RecordingDiagnostics>();
        up();
        grant("cam", "cam", "ann", "s1");
        std::vector<Opened> open3;
        for (int i = 0; i < 3; ++i) {
            open3.push_back(open("cam"));
            ASSERT_EQ(open3.back().status, 200);
        }
        uc->Disconnect();
        EXPECT_EQ(diag->Statuses().back(), model::NewConnectionPropertiesDisconnected());
        for (const auto& o : open3) {
            EXPECT_TRUE(ends(o));
        }
        EXPECT_TRUE(diag->WaitCounts({{"echo", 0}}));
        open3.clear();
        uc.reset();
        broker->Stop();
        broker.reset();
    }
    echo->Close();
}

TEST_F(LoopTest, StopDuringADialEndsTheLoopWhenTheDialReturns) {
    // The dial is not cancellable: a broker that never answers the upgrade holds it for the handshake time-out.
    auto bcfg = brokerConfig();
    bcfg.misbehave = testbroker::Misbehaviour::Silent;
    broker = start(bcfg);
    ASSERT_TRUE(broker);
    extra.push_back(WithBrokerOptions({broker::WithProxyDialer(direct()), broker::WithHandshakeTimeout(1s)}));
    uc = connect(config(brokerURL(*broker)));
    ASSERT_TRUE(broker->NextUpgrade(10s));
    uc->Disconnect();
    auto statuses = diag->Statuses();
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses.back(), model::NewConnectionPropertiesDisconnected());
    EXPECT_EQ(statuses[statuses.size() - 2].ErrorCode, "E_CONNECTION");
    EXPECT_TRUE(logs.Has("Stop connection"));
    EXPECT_EQ(countStatus("CONNECTED"), 0);
}

TEST_F(LoopTest, StopThatArrivesWhileADialSucceedsClosesTheFreshTunnel) {
    broker = start(brokerConfig());
    ASSERT_TRUE(broker);
    base::Chan<base::Unit> assigned(1);
    base::Chan<base::Unit> stopped(1);
    // The stop is requested while the dial is under way; the dial then succeeds.
    extra.push_back(WithBrokerDialer([&](const base::Url& endpoint, const std::shared_ptr<net::TlsConfig>& tls,
                                         const std::vector<broker::Option>& options) {
        assigned.Recv();
        base::Go([this, stopped]() mutable {
            uc->Disconnect();
            stopped.Send(base::Unit{});
        });
        EXPECT_TRUE(logs.WaitFor("Send stop signal for loop"));
        return broker::DialVideoBroker(endpoint, tls, options);
    }));
    uc = connect(config(brokerURL(*broker)));
    assigned.Send(base::Unit{});
    ASSERT_TRUE(stopped.RecvFor(20s));
    EXPECT_TRUE(logs.Has("Stop requested after connecting - closing connection"));
    EXPECT_EQ(diag->Statuses().back(), model::NewConnectionPropertiesDisconnected());
    EXPECT_EQ(countStatus("CONNECTED"), 0);
    // The broker saw the upgrade; the tunnel was closed.
    EXPECT_TRUE(broker->NextUpgrade(5s));
}

TEST_F(LoopTest, RsaClientKeyCompletesOnlyTls12) {
    cert = std::make_shared<testing::FixedClientCert>(
        testing::TLSCertificateOf(ca.IssueClient("connector", kelvane::testing::KeyKind::Rsa2048)));
    {
        // TLS 1.3 has no PKCS #1 v1.5 signatures, and the allowed schemes have no PSS.
        broker = start(brokerConfig());
        uc = connect(config(brokerURL(*broker)));
        ASSERT_TRUE(diag->WaitStatus("ERROR", "E_CONNECTION"));
        auto s = diag->Statuses();
        auto failed = std::find_if(s.begin(), s.end(), [](const auto& c) { return c.State == "ERROR"; });
        EXPECT_NE(failed->ErrorMessage.find("none of the allowed signature schemes"), std::string::npos)
            << failed->ErrorMessage;
        uc->Disconnect();
        uc.reset();
    }
    {
        // A TLS 1.2 broker (with an RSA key for the one ECDHE-RSA suite) accepts it.
        diag = std::make_shared<RecordingDiagnostics>();
        auto bcfg = brokerConfig();
        auto tls = std::make_shared<net::TlsConfig>(*bcfg.tls);
        tls->certificates = {ca.IssueLocalServer(kelvane::testing::KeyKind::Rsa2048).AsCertificate()};
        tls->maxVersion = net::kTLS12;
        bcfg.tls = tls;
        up({}, bcfg);
        grant("cam", "cam", "ann", "s1");
        auto cam = open("cam");
        ASSERT_EQ(cam.status, 200);
        EXPECT_TRUE(echoes(cam, "over TLS 1.2"));
    }
}

TEST_F(LoopTest, BrokerLoadModeKeepsStreamsInFlightOnOneTunnel) {
    up();
    grant("web", "cam", "ann", "s1", 0, {}, "web");
    testbroker::LoadConfig load;
    load.streams = 8;
    load.requests = 200;
    load.path = "/web/index.html";
    load.token = "web";
    auto result = testbroker::RunLoad(*broker->WaitTunnel(10s), load);
    EXPECT_EQ(result.requests, 200) << result.firstError;
    EXPECT_EQ(result.errors, 0);
    EXPECT_EQ(result.bytes, 200u * 5);
    EXPECT_GT(result.seconds, 0);
    EXPECT_EQ(testbroker::LoadLine(result).rfind("load requests=200 errors=0 seconds=", 0), 0u);
    // A refused token shows as errors with the first one named.
    load.token = "nobody";
    load.requests = 3;
    result = testbroker::RunLoad(*broker->WaitTunnel(10s), load);
    EXPECT_EQ(result.errors, 3);
    EXPECT_EQ(result.statuses[401], 3);
    EXPECT_EQ(result.firstError, "status 401");
    EXPECT_TRUE(diag->WaitCounts({{"web", 0}}));
}

}  // namespace
}  // namespace kelvane::uplinkservice
