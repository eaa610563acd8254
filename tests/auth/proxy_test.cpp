// Discovery through the machine's web proxy (a real tinyproxy named by https_proxy): from then on the key-set
// fetches of the process go through it as well.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/oidc/oidc.h"
#include "internal/proxy/testing/peers.h"
#include "tests/auth/fixture.h"

namespace kelvane::oidc {
namespace {

TEST(DiscoveryProxyTest, DiscoveryAndKeySetsGoThroughTheWebProxy) {
    auto tp = std::make_unique<proxytest::Tinyproxy>();
    ASSERT_TRUE(tp->Ok()) << "tinyproxy did not start";
    // Read once, at the proxy layer's first use below.
    ::setenv("https_proxy", tp->URL().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto r = testrealm::TestRealm::Start({});
    ASSERT_TRUE(r.ok());
    auto& realm = **r;
    auto rc = NewRealmConfig({WithTrustedRoots(realm.Roots())});
    auto cfg = rc->Get(realm.Url());
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_EQ(cfg->JwksUri, realm.JwksUrl());

    auto v = jwt::NewJwtValidator(cfg->JwksUri,
                                  model::Rules{{"ch", jwttest::ChannelOf("kxm", {"/*"}, {jwttest::AnySubject()})}},
                                  {jwt::WithTrustedRoots(realm.Roots())});
    auto u = base::Url::Parse("https://tunnel/kxm/x").value();
    auto token = realm.Mint("ES256", testrealm::StandardClaims(base::Time::Now().UnixSeconds()));
    auto info = v->IsAuthorized("Bearer " + token, &u);
    ASSERT_TRUE(info.ok()) << info.error().Text();
    v->Stop();

    // Without the proxy neither gets through, though the realm still runs: both used it.
    tp.reset();
    auto direct = rc->Get(realm.Url());
    ASSERT_FALSE(direct.ok());
    EXPECT_THAT(direct.error().Text(), ::testing::HasSubstr("refused"));
    auto v2 = jwt::NewJwtValidator(cfg->JwksUri,
                                   model::Rules{{"ch", jwttest::ChannelOf("kxm", {"/*"}, {jwttest::AnySubject()})}},
                                   {jwt::WithTrustedRoots(realm.Roots())});
    auto refused = v2->IsAuthorized("Bearer " + token, &u);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().Text(), ::testing::HasSubstr("fetch JWKS error: "));
    v2->Stop();
    EXPECT_EQ(realm.Requests(), 2);
}

}  // namespace
}  // namespace kelvane::oidc
