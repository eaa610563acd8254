// Realm discovery against the test realm over TLS.

#include "internal/oidc/oidc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/errors.h"
#include "tests/auth/fixture.h"

namespace kelvane::oidc {
namespace {

using testing::HasSubstr;

class DiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = testrealm::TestRealm::Start({});
        ASSERT_TRUE(r.ok()) << r.error().Text();
        realm_ = std::move(r).value();
        rc_ = NewRealmConfig({WithTrustedRoots(realm_->Roots()), WithTimeout(std::chrono::seconds(5))});
    }
    std::unique_ptr<testrealm::TestRealm> realm_;
    std::shared_ptr<realmConfig> rc_;
};

TEST_F(DiscoveryTest, ReadsTheKeySetUrlAndTheAuthorizationEndpoint) {
    jwttest::LogCapture logs;
    for (const std::string& realm : {realm_->Url(), realm_->Url() + "/", realm_->Url() + "/realms/site"}) {
        auto cfg = rc_->Get(realm);
        ASSERT_TRUE(cfg.ok()) << realm << ": " << cfg.error().Text();
        EXPECT_EQ(cfg->JwksUri, realm_->JwksUrl());
        EXPECT_EQ(cfg->AuthorizationEndpoint, realm_->Url() + "/auth");
    }
    EXPECT_EQ(realm_->Requests(), 3);
    EXPECT_EQ(logs.Count("Info: Get realm config from "), 3);
    EXPECT_EQ(logs.Count("[OIDC]"), 3);
}

TEST_F(DiscoveryTest, AnswersAreUsedWhateverTheirStatus) {
    realm_->SetMode(testrealm::Mode::NoAuthEndpoint);
    auto partial = rc_->Get(realm_->Url());
    ASSERT_TRUE(partial.ok());
    EXPECT_EQ(partial->JwksUri, realm_->JwksUrl());
    EXPECT_EQ(partial->AuthorizationEndpoint, "");

    realm_->SetMode(testrealm::Mode::NotFound);  // 404 with a JSON error body
    auto missing = rc_->Get(realm_->Url());
    ASSERT_TRUE(missing.ok()) << missing.error().Text();
    EXPECT_EQ(missing->JwksUri, "");
    EXPECT_EQ(missing->AuthorizationEndpoint, "");

    realm_->SetMode(testrealm::Mode::Html);
    auto html = rc_->Get(realm_->Url());
    ASSERT_FALSE(html.ok());
    EXPECT_THAT(html.error().Text(), testing::StartsWith("failed to unmarshal response json: "));
}

TEST_F(DiscoveryTest, FailuresOfTheUrlTheExchangeAndTheBody) {
    jwttest::LogCapture logs;
    struct Case {
        std::string realm;
        std::string shown;  // in the error and the log line: controls escaped
    };
    const Case cases[] = {
        {"http://127.0.0.1:1", "http://127.0.0.1:1"},
        {"127.0.0.1:443", "127.0.0.1:443"},
        {"https://", "https://"},
        {"not a url", "not a url"},
        {"https://realm.test/x\n[ERROR] forged\r", "https://realm.test/x\\x0a[ERROR] forged\\x0d"},
    };
    for (const auto& c : cases) {
        auto r = rc_->Get(c.realm);
        ASSERT_FALSE(r.ok()) << c.realm;
        EXPECT_EQ(r.error().Text(), "invalid realm URL " + c.shown);
        EXPECT_EQ(logs.Count("Get realm config from " + c.shown), 1) << c.shown;
    }
    for (const auto& line : logs.Lines()) {
        std::string_view text(line);
        if (text.ends_with('\n')) {
            text.remove_suffix(1);
        }
        EXPECT_EQ(text.find_first_of("\r\n"), std::string_view::npos) << line;
    }
    EXPECT_EQ(realm_->Requests(), 0);  // nothing was sent

    // A document above the limit cannot be read.
    auto small = NewRealmConfig({WithTrustedRoots(realm_->Roots()), WithBodyLimit(16)});
    auto big = small->Get(realm_->Url());
    ASSERT_FALSE(big.ok());
    EXPECT_THAT(big.error().Text(), testing::StartsWith("failed to parse response body "));

    // Not trusted: the realm's CA is not among the roots.
    auto untrusting = NewRealmConfig();
    auto tls = untrusting->Get(realm_->Url());
    ASSERT_FALSE(tls.ok());
    EXPECT_THAT(tls.error().Text(), HasSubstr("certificate"));

    // A realm that never answers: the whole exchange is bounded by the time-out.
    realm_->SetMode(testrealm::Mode::Silent);
    auto impatient = NewRealmConfig({WithTrustedRoots(realm_->Roots()), WithTimeout(std::chrono::milliseconds(300))});
    auto silent = impatient->Get(realm_->Url());
    ASSERT_FALSE(silent.ok());
    EXPECT_TRUE(net::IsTimeout(silent.error())) << silent.error().Text();

    // A realm that is down.
    const std::string url = realm_->Url();
    realm_->Stop();
    auto down = rc_->Get(url);
    ASSERT_FALSE(down.ok());
    EXPECT_THAT(down.error().Text(), HasSubstr("refused"));
}

}  // namespace
}  // namespace kelvane::oidc
