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
    for (const std::string& bad : {std::string("http://127.0.0.1:1"), std::string("127.0.0.1:443"),
                                   std::string("https://"), std::string("not a url")}) {
        auto r = rc_->Get(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().Text(), "invalid realm URL " + bad);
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
