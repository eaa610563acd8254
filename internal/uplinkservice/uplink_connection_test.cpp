// The uplink connection on its own: arguments, the broker target and its TLS settings, limits, expired channels,
// the protected-resource answer, and how `Update` treats the token validator and the realm.

#include "internal/uplinkservice/uplink_connection.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/chan.h"
#include "base/json.h"
#include "base/task.h"
#include "base/testing/files.h"
#include "internal/transport/connection/dialer.h"
#include "internal/transport/router/handler/testing/log_capture.h"
#include "internal/transport/router/handler/testing/recording_writer.h"
#include "internal/uplinkservice/defaults.h"
#include "internal/uplinkservice/testing/fakes.h"
#include "internal/uplinkservicething/features/uplinkfeature/testing/recording_diagnostics.h"
#include "net/testing/certs.h"
#include "net/testing/free_port.h"
#include "platform/file_crypto.h"

namespace kelvane::uplinkservice {
namespace {

using namespace std::chrono_literals;
using handler::testing::LogCapture;
using handler::testing::RecordingWriter;
using uplinkfeature::testing::RecordingDiagnostics;

constexpr const char* kRealm = "https://realm.test/realms/site";

model::UplinkConnection baseConfig(const std::string& address) {
    model::UplinkConnection cfg;
    cfg.Enabled = true;
    cfg.RemoteAddress = address;
    cfg.Access.Realm = kRealm;
    model::Channel ch;
    ch.Targets = model::Targets{{"kxm", model::Target{model::Paths({"*"})}}};
    cfg.Access.Rules = model::Rules{{"viewer", ch}};
    cfg.Access.ConnectionLimit = 4;
    cfg.Access.ConnectionLimitPerUser = 3;
    cfg.Access.SessionLimit = 2;
    cfg.Access.SessionLimitPerUser = 1;
    return cfg;
}

struct ConnectionTest : ::testing::Test {
    kelvane::testing::TestCA ca;
    std::shared_ptr<RecordingDiagnostics> diag = std::make_shared<RecordingDiagnostics>();
    std::shared_ptr<testing::FakeRealm> realm = std::make_shared<testing::FakeRealm>();
    testing::FakeResolvers resolvers;
    std::shared_ptr<const clientcert::ClientCertProvider> cert =
        std::make_shared<testing::FixedClientCert>(testing::TLSCertificateOf(ca.IssueClient("connector")));
    router::RouterPtr router = router::NewRouter(connection::NewUnlimitedDialer(), {});
    TrustedRootsFunc roots =
        [this](const std::vector<model::CertificateInfo>&) -> base::Result<std::shared_ptr<const net::CertPool>> {
        return std::shared_ptr<const net::CertPool>(ca.Pool());
    };
    // A closed port and a long back-off: a loop started here never reaches a broker.
    std::string deadAddress = "https://127.0.0.1:" + std::to_string(kelvane::testing::FreePort());

    UplinkConnectionImplPtr make(const model::UplinkConnection& cfg, std::vector<Option> extra = {}) {
        std::vector<Option> opts{WithJwtResolverFactory(resolvers.Factory()), WithTrustedRoots(roots),
                                 WithBackoffUnit(1h)};
        opts.insert(opts.end(), extra.begin(), extra.end());
        auto uc = NewUplinkConnection("up-1", &cfg, router, diag, realm, cert, opts);
        EXPECT_TRUE(uc.ok()) << uc.error().Text();
        return uc.ok() ? *uc : nullptr;
    }
};

TEST_F(ConnectionTest, MissingRouterConsumerOrConfigurationIsRefused) {
    auto cfg = baseConfig(deadAddress);
    struct Case {
        const char* name;
        const model::UplinkConnection* cfg;
        router::RouterPtr router;
        uplinkfeature::DiagnosticsConsumerPtr diag;
        RealmConfigPtr realm;
    };
    for (const auto& c :
         {Case{"router", &cfg, nullptr, diag, realm}, Case{"consumer", &cfg, router, nullptr, realm},
          Case{"configuration", nullptr, router, diag, realm}, Case{"realm source", &cfg, router, diag, nullptr}}) {
        auto uc = NewUplinkConnection("up-1", c.cfg, c.router, c.diag, c.realm, cert);
        ASSERT_FALSE(uc.ok()) << c.name;
        EXPECT_EQ(uc.error().Text(), "invalid args") << c.name;
    }
    // A valid one starts nothing: the validator exists with the rules and no key-set URL.
    auto uc = make(cfg);
    ASSERT_EQ(resolvers.Made().size(), 1u);
    EXPECT_TRUE(resolvers.Last()->Urls().empty());
    EXPECT_EQ(resolvers.Last()->Rules(), cfg.Access.Rules);
    EXPECT_EQ(diag->Size(), 0u);
    EXPECT_EQ(realm->Calls(), 0);
}

TEST_F(ConnectionTest, TargetCarriesTheBrokerURLAndTheTLSSettings) {
    // Disabled, so that no loop dials the name.
    auto cfg = baseConfig("https://broker.test");
    cfg.Enabled = false;
    auto uc = make(cfg);
    BrokerTarget t = uc->GetTarget();
    ASSERT_FALSE(t.err) << t.err.Text();
    EXPECT_EQ(t.code, "");
    EXPECT_EQ(t.url.String(), "https://broker.test:443");
    // The default port is written back into the configuration.
    EXPECT_EQ(uc->Config().RemoteAddress, "https://broker.test:443");
    ASSERT_TRUE(t.tls);
    EXPECT_EQ(t.tls->clientSigAlgs,
              "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:"
              "ecdsa_secp521r1_sha512:ed25519");
    EXPECT_EQ(t.tls->minVersion, net::kTLS12);
    EXPECT_EQ(t.tls->maxVersion, 0);
    EXPECT_EQ(t.tls->cipherList, "ECDHE-RSA-AES128-GCM-SHA256");
    EXPECT_EQ(t.tls->cipherSuites, "");
    EXPECT_EQ(t.tls->serverName, "");
    ASSERT_TRUE(t.tls->rootCAs);
    ASSERT_EQ(t.tls->rootCAs->Certs().size(), 1u);
    EXPECT_EQ(t.tls->rootCAs->Certs()[0], ca.Root().cert);
    ASSERT_EQ(t.tls->certificates.size(), 1u);
    EXPECT_TRUE(t.tls->certificates[0].key);

    // Each call hands out its own URL and settings.
    BrokerTarget again = uc->GetTarget();
    EXPECT_NE(again.tls, t.tls);

    // The written-back port makes the same configuration from the cloud differ: the uplink reconnects.
    LogCapture logs;
    EXPECT_FALSE(uc->Update(cfg));
    EXPECT_TRUE(logs.Has("Disconnect upstream after config change"));
    EXPECT_EQ(resolvers.Made().size(), 2u);
}

TEST_F(ConnectionTest, TargetFailuresCarryTheirErrorCode) {
    {
        auto uc = make(baseConfig("ftp://broker.test"));
        BrokerTarget t = uc->GetTarget();
        EXPECT_EQ(t.code, "E_CONFIG");
        EXPECT_EQ(t.err.Text(), "expected https or http url scheme, but got ftp");
    }
    {
        roots = [](const std::vector<model::CertificateInfo>&) -> base::Result<std::shared_ptr<const net::CertPool>> {
            return base::Error::New("no trusted root found");
        };
        auto uc = make(baseConfig("https://broker.test"));
        BrokerTarget t = uc->GetTarget();
        EXPECT_EQ(t.code, "E_CONFIG");
        EXPECT_EQ(t.err.Text(), "no trusted root found");
    }
    {
        roots =
            [this](const std::vector<model::CertificateInfo>&) -> base::Result<std::shared_ptr<const net::CertPool>> {
            return std::shared_ptr<const net::CertPool>(ca.Pool());
        };
        cert = std::make_shared<testing::FixedClientCert>(base::Error::New("no key in any provider"));
        auto uc = make(baseConfig("https://broker.test"));
        BrokerTarget t = uc->GetTarget();
        EXPECT_EQ(t.code, "E_CLIENT_CERT");
        EXPECT_EQ(t.err.Text(), "no key in any provider");
        EXPECT_FALSE(t.tls);
    }
}

TEST_F(ConnectionTest, LimitsAndExpiredChannelsComeFromTheCurrentConfiguration) {
    LogCapture logs;
    auto cfg = baseConfig(deadAddress);
    base::Time now = base::Time::Date(2026, 5, 1, 12, 0, 0);
    model::Channel past, future, open;
    past.ValidUntil = now.Add(-1s);
    future.ValidUntil = now.Add(1s);
    cfg.Access.Rules = model::Rules{{"past", past}, {"future", future}, {"open", open}};
    auto uc = make(cfg);

    auto l = uc->GetLimits();
    EXPECT_EQ(l.ConnectionLimit, 4);
    EXPECT_EQ(l.ConnectionLimitPerUser, 3);
    EXPECT_EQ(l.SessionLimit, 2);
    EXPECT_EQ(l.SessionLimitPerUser, 1);

    auto expired = uc->GetExpiredChannels(now);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_TRUE(expired.contains("past"));
    EXPECT_TRUE(logs.Has("Found expired channel past Fri, 01 May 2026 11:59:59 GMT"));
    EXPECT_TRUE(uc->GetExpiredChannels(now.Add(-1h)).empty());
}

TEST_F(ConnectionTest, ProtectedResourceMetadataDescribesTheRealm) {
    realm->SetRecord(kRealm, RealmRecord{"https://realm.test/certs", "https://realm.test/authorize"});
    auto uc = make(baseConfig(deadAddress));
    RecordingWriter w;
    uc->wellKnownResourceConfig(w);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.WrittenHeader().Get("Content-Type"), "text/json");
    EXPECT_EQ(w.WrittenHeader().Get("Content-Length"), std::to_string(w.Body().size()));
    EXPECT_EQ(w.Body(),
              R"({"authorization_servers":["https://realm.test/authorize"],"jwks_uri":"https://realm.test/certs",)"
              R"("bearer_methods_supported":["header"],)"
              R"("resource_signing_alg_values_supported":["ES256","ES384","ES512","RS256","RS384","RS512"]})");

    realm->SetDown(kRealm, true);
    RecordingWriter failed;
    uc->wellKnownResourceConfig(failed);
    EXPECT_EQ(failed.Status(), 500);
    EXPECT_EQ(failed.WrittenHeader().Get("Content-Type"), "application/problem+json");
    EXPECT_NE(failed.Body().find("\"detail\":\"Failed to retrieve resource configuration\""), std::string::npos)
        << failed.Body();
    EXPECT_NE(failed.Body().find("realm https://realm.test/realms/site is down"), std::string::npos);
}

// A realm whose next answer waits until released, as a silent realm's does until the discovery time-out.
class HeldRealm : public RealmConfig {
  public:
    base::Result<RealmRecord> Get(const std::string& realm) override {
        bool hold = held_.exchange(false);
        if (hold) {
            entered_.Close();
            release_.Recv();
        }
        return RealmRecord{realm + "/jwks", realm + "/auth"};
    }
    void HoldNext() { held_ = true; }
    base::Chan<base::Unit> entered_{0};
    base::Chan<base::Unit> release_{0};

  private:
    std::atomic<bool> held_{false};
};

TEST_F(ConnectionTest, MetadataAnswerWaitingForTheRealmDoesNotHoldUpAnUpdate) {
    auto held = std::make_shared<HeldRealm>();
    auto disabled = baseConfig(deadAddress);
    disabled.Enabled = false;
    auto made = NewUplinkConnection("up-1", &disabled, router, diag, held, cert,
                                    {WithJwtResolverFactory(resolvers.Factory()), WithTrustedRoots(roots)});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    auto uc = *made;
    held->HoldNext();
    base::WaitGroup wg;
    RecordingWriter w;
    base::Go(wg, [&] { uc->wellKnownResourceConfig(w); });
    held->entered_.Recv();

    base::Chan<base::Error> updated(1);
    auto next = disabled;
    (*next.Access.Rules)["viewer"].Role = "administrator";
    base::Go(wg, [&] { updated.Send(uc->Update(next)); });
    bool timedOut = false;
    auto err = updated.RecvFor(10s, &timedOut);
    EXPECT_FALSE(timedOut) << "Update waited for the realm of a metadata answer";
    held->release_.Close();
    wg.Wait();
    if (timedOut) {
        err = updated.Recv();
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_FALSE(*err) << err->Text();
    EXPECT_EQ(w.Status(), 200);
}

TEST_F(ConnectionTest, ConnectStartsOneLoopOnlyWhenEnabled) {
    LogCapture logs;
    auto disabled = baseConfig(deadAddress);
    disabled.Enabled = false;
    auto off = make(disabled);
    EXPECT_FALSE(off->Connect());
    EXPECT_TRUE(logs.Has("Uplink connection 'up-1' is disabled"));
    EXPECT_EQ(diag->Size(), 0u);

    auto on = make(baseConfig(deadAddress));
    ASSERT_FALSE(on->Connect());
    EXPECT_EQ(on->Connect().Text(), "uplink connection loop for 'up-1' already exists");
    on->Disconnect();
    EXPECT_TRUE(diag->WaitStatus("DISCONNECTED", "", 1));
    // After Disconnect a new loop may start.
    EXPECT_FALSE(on->Connect());
    on->Disconnect();
}

TEST_F(ConnectionTest, KeySetURLIsTakenOnlyFromAnHttpsRecord) {
    auto uc = make(baseConfig(deadAddress));
    auto resolver = resolvers.Last();

    realm->SetRecord(kRealm, RealmRecord{"http://realm.test/certs", "https://realm.test/authorize"});
    EXPECT_FALSE(uc->LoadJwksUriIfNotSet());
    EXPECT_EQ(resolver->Urls(), std::vector<std::string>{""});

    realm->SetDown(kRealm, true);
    EXPECT_EQ(uc->LoadJwksUriIfNotSet().Text(), "realm https://realm.test/realms/site is down");

    realm->SetDown(kRealm, false);
    realm->SetRecord(kRealm, RealmRecord{"https://realm.test/certs", ""});
    EXPECT_FALSE(uc->LoadJwksUriIfNotSet());
    int calls = realm->Calls();
    // Once set, the realm is not asked again.
    EXPECT_FALSE(uc->LoadJwksUriIfNotSet());
    EXPECT_EQ(realm->Calls(), calls);
    EXPECT_EQ(resolver->Urls(), (std::vector<std::string>{"", "https://realm.test/certs"}));
}

TEST_F(ConnectionTest, UpdateSetsRulesAndKeySetOrReportsTheRealmFailure) {
    LogCapture logs;
    auto disabled = baseConfig(deadAddress);
    disabled.Enabled = false;
    auto uc = make(disabled);
    auto first = resolvers.Last();

    // Same uplink, other rules: the validator stays and gets the key-set URL and the new rules.
    auto next = disabled;
    (*next.Access.Rules)["viewer"].Role = "administrator";
    EXPECT_FALSE(uc->Update(next));
    EXPECT_EQ(resolvers.Made().size(), 1u);
    EXPECT_EQ(first->Urls(), std::vector<std::string>{std::string(kRealm) + "/jwks"});
    EXPECT_EQ(first->Rules(), next.Access.Rules);
    EXPECT_TRUE(logs.Has("Disabling uplink for connection 'up-1'"));
    EXPECT_EQ(diag->Size(), 0u);

    // The realm is down: E_CONFIG, the failure returned, the validator keeps its rules.
    realm->SetDown(kRealm, true);
    auto third = next;
    third.Access.Rules = model::Rules{};
    EXPECT_EQ(uc->Update(third).Text(), "realm https://realm.test/realms/site is down");
    EXPECT_EQ(first->Rules(), next.Access.Rules);
    auto statuses = diag->Statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].State, "ERROR");
    EXPECT_EQ(statuses[0].ErrorCode, "E_CONFIG");
    EXPECT_EQ(statuses[0].ErrorMessage, "realm https://realm.test/realms/site is down");

    // A new realm reconnects the uplink: the old validator is stopped, the new one has the new rules.
    realm->SetDown(kRealm, false);
    auto moved = next;
    moved.Access.Realm = "https://other.test";
    EXPECT_FALSE(uc->Update(moved));
    EXPECT_TRUE(logs.Has("Disconnect upstream after config change"));
    ASSERT_EQ(resolvers.Made().size(), 2u);
    EXPECT_TRUE(first->Stopped());
    EXPECT_EQ(resolvers.Last()->Urls(), std::vector<std::string>{"https://other.test/jwks"});
}

TEST(CertStoreCacheTest, StoresAreOpenedOnceAndClosedTogether) {
    kelvane::testing::TempDir root("kelvane-certstores");
    platform::SetCurrentCrypto(std::make_shared<platform::FileCrypto>(root.Path().string()));
    CloseCertStores();

    auto first = GetCertStores(clientcert::DefaultProviders, false);
    ASSERT_EQ(first.size(), 1u) << "only the software provider exists here";
    auto store = first.at(platform::kSoftwareProvider);
    EXPECT_TRUE(store->IsOpen());
    // Every uplink gets the same open stores.
    EXPECT_EQ(GetCertStores(clientcert::DefaultProviders, false).at(platform::kSoftwareProvider), store);

    auto reloaded = GetCertStores(clientcert::DefaultProviders, true);
    EXPECT_NE(reloaded.at(platform::kSoftwareProvider), store);
    EXPECT_FALSE(store->IsOpen());

    CloseCertStores();
    EXPECT_FALSE(reloaded.at(platform::kSoftwareProvider)->IsOpen());
    EXPECT_TRUE(GetCertStores(clientcert::DefaultProviders, false).at(platform::kSoftwareProvider)->IsOpen());
    CloseCertStores();
    platform::SetCurrentCrypto(nullptr);
}

}  // namespace
}  // namespace kelvane::uplinkservice
