// The validator against a running realm over TLS (trusted through the realm's own CA), with a fake clock.

#include "internal/jwt/jwt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "internal/transport/error_details.h"
#include "tests/auth/fixture.h"

namespace kelvane::jwt {
namespace {

using base::json::Value;
using jwttest::AnySubject;
using jwttest::ChannelOf;
using jwttest::ClaimOf;
using jwttest::Eventually;
using jwttest::LogCapture;
using testing::HasSubstr;

constexpr const char* kParseLine = "jwt auth: Parse and verify jwt token";
constexpr const char* kTimeDetail = "Authorization failed. Please check if the ZAVEK IP time is correct";
constexpr const char* kRolesDetail =
    "Authorization failed. Please remove and add your user to the Pellora+ for ZAVEK IP service at your "
    "Veltranet account";

class ValidatorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto r = testrealm::TestRealm::Start({});
        ASSERT_TRUE(r.ok()) << r.error().Text();
        realm_ = std::move(r).value().release();
    }
    static void TearDownTestSuite() {
        delete realm_;
        realm_ = nullptr;
    }

    std::shared_ptr<JwtValidator> validator(std::optional<model::Rules> rules, std::vector<Option> extra = {}) {
        std::vector<Option> opts = {WithClock(clock_), WithTrustedRoots(realm_->Roots())};
        opts.insert(opts.end(), extra.begin(), extra.end());
        auto v = NewJwtValidator("", std::move(rules), opts);
        v->SetJwksUrl(realm_->JwksUrl());
        return v;
    }

    Value claims(std::chrono::seconds expIn = std::chrono::hours(1)) {
        auto c = testrealm::StandardClaims(now());
        c.SetMember("exp", Value::Int(now() + expIn.count()));
        c.SetMember("sid", Value::String("session-7"));
        return c;
    }
    std::int64_t now() { return clock_->Now().UnixSeconds(); }

    static base::Url url(const std::string& path) { return base::Url::Parse("https://tunnel" + path).value(); }

    static model::Rules simpleRules() { return {{"ch", ChannelOf("kxm", {"/*"}, {AnySubject()}, "", 5)}}; }

    base::Result<model::ChannelInfo> check(JwtValidator& v, const std::string& token,
                                           const std::string& path = "/kxm/index.html") {
        auto u = url(path);
        return v.IsAuthorized("Bearer " + token, &u);
    }

    static testrealm::TestRealm* realm_;
    std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
};
testrealm::TestRealm* ValidatorTest::realm_ = nullptr;

TEST_F(ValidatorTest, AcceptsAGoodTokenOfEveryAlgorithm) {
    auto v = validator(simpleRules());
    for (const auto& alg : testrealm::Algorithms()) {
        auto c = claims();
        c.SetMember("email", Value::String("ann@example.com"));
        c.SetMember("name", Value::String("Ann"));
        auto info = check(*v, realm_->Mint(alg, c), "/kxm/live/1");
        ASSERT_TRUE(info.ok()) << alg << ": " << info.error().Text();
        EXPECT_EQ(info->Name, "ch");
        EXPECT_EQ(info->Target, "kxm");
        EXPECT_EQ(info->Limit, 5);
        EXPECT_EQ(info->Username, "ann@example.com");
        EXPECT_EQ(info->SessionId, "session-7");
        EXPECT_TRUE(info->ValidUntil.IsZero());
    }
    v->Stop();
}

TEST_F(ValidatorTest, UserNameFallsBackToNameAndSessionIdMayBeMissing) {
    LogCapture logs;
    auto v = validator(simpleRules());
    auto c = testrealm::StandardClaims(now());
    c.SetMember("email", Value::String(""));
    c.SetMember("name", Value::String("Ann"));
    auto info = check(*v, realm_->Mint("ES256", c));
    ASSERT_TRUE(info.ok()) << info.error().Text();
    EXPECT_EQ(info->Username, "Ann");
    EXPECT_EQ(info->SessionId, "");
    EXPECT_EQ(logs.Count("Warn: jwt auth: sid not found in token"), 1);
    v->Stop();
}

TEST_F(ValidatorTest, RefusesHeadersThatAreNotBearerWithoutShowingTheCredential) {
    auto v = validator(simpleRules());
    auto u = url("/kxm/x");
    struct Case {
        std::string header, shown;
    } cases[] = {
        {"", "[empty]"},   {"bearer abc.def.ghi", "bearer ***"}, {"Basic dXNlcjpwYXNz", "Basic ***"},
        {"Bearer", "***"}, {"Bearerabc.def.ghi", "***"},
    };
    for (const auto& c : cases) {
        auto r = v->IsAuthorized(c.header, &u);
        ASSERT_FALSE(r.ok()) << c.header;
        EXPECT_EQ(r.error().Text(), "jwt auth: expected bearer authorization header, but got " + c.shown);
    }
    auto none = v->IsAuthorized("Bearer x", nullptr);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Text(), "jwt auth: Request URI must not be nil");
    v->Stop();
}

TEST_F(ValidatorTest, RefusesHeadersOfTokensThatNameNoTrustedKey) {
    auto v = validator(simpleRules());
    auto rs = realm_->Key("RS256");
    auto body = claims().Dump();
    struct Case {
        std::string token, error;
    } cases[] = {
        {rs.Sign(R"({"alg":"RS256","kid":"RS256-1","typ":"jwt"})", body),
         "the authorization header field type not defined"},
        {rs.Sign(R"({"alg":"RS256","typ":"JWT"})", body), "the authorization header invalid"},
        {rs.Sign(R"({"alg":"","kid":"RS256-1","typ":"JWT"})", body), "the authorization header invalid"},
        {rs.Sign(R"({"alg":"RS256","kid":"nope","typ":"JWT"})", body),
         "jwt token not accepted, key with id nope, algorithm RS256 is not recognized as trusted issuer"},
        // A kid that exists, but for another algorithm.
        {rs.Sign(R"({"alg":"ES256","kid":"RS256-1","typ":"JWT"})", body),
         "jwt token not accepted, key with id RS256-1, algorithm ES256 is not recognized as trusted issuer"},
        {rs.Sign(R"({"alg":"none","kid":"RS256-1","typ":"JWT"})", body),
         "jwt token not accepted, key with id RS256-1, algorithm none is not recognized as trusted issuer"},
    };
    for (const auto& c : cases) {
        auto r = check(*v, c.token);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error().Text(), "jwt auth: Failed to decompose token: " + c.error);
    }
    // The algorithm is compared without regard to case; the verifier then insists on the exact name.
    auto lower = check(*v, rs.Sign(R"({"alg":"rs256","kid":"RS256-1","typ":"JWT"})", body));
    ASSERT_FALSE(lower.ok());
    EXPECT_THAT(lower.error().Text(), HasSubstr("jwt auth: jwt token parsing error: token is unverifiable"));
    v->Stop();
}

TEST_F(ValidatorTest, TimeClaimsHaveOneMinuteOfTolerance) {
    auto v = validator(simpleRules());
    auto with = [&](const char* name, std::int64_t offset) {
        auto c = claims();
        c.SetMember(name, Value::Int(now() + offset));
        return check(*v, realm_->Mint("RS256", c));
    };
    EXPECT_TRUE(with("exp", -30).ok());
    EXPECT_TRUE(with("nbf", 30).ok());
    EXPECT_TRUE(with("iat", 30).ok());

    for (auto [name, offset] : {std::pair{"exp", -120}, std::pair{"iat", 120}}) {
        auto r = with(name, offset);
        ASSERT_FALSE(r.ok()) << name;
        const auto* d = base::As<transport::ErrorDetails>(r.error());
        ASSERT_NE(d, nullptr) << r.error().Text();
        EXPECT_EQ(d->Status, 401);
        EXPECT_EQ(d->Title, "Unauthorized");
        EXPECT_EQ(d->Detail, kTimeDetail);
        EXPECT_THAT(d->TechnicalError, HasSubstr("jwt auth: jwt token parsing error: token has invalid claims"));
    }
    // A token not yet valid is refused, but it is not taken for a wrong clock (its text names neither claim).
    auto early = with("nbf", 120);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(base::As<transport::ErrorDetails>(early.error()), nullptr);
    EXPECT_EQ(early.error().Text(),
              "jwt auth: jwt token parsing error: token has invalid claims: token is not valid yet (nbf)");
    ASSERT_NE(base::As<errorTokenParsing>(early.error()), nullptr);
    v->Stop();
}

TEST_F(ValidatorTest, RefusesATokenOfAnotherRealmThatReusesAKeyId) {
    auto other = testrealm::TestRealm::Start({});
    ASSERT_TRUE(other.ok());
    auto v = validator(simpleRules());
    for (const char* alg : {"RS256", "ES256", "EdDSA"}) {
        auto r = check(*v, (*other)->Mint(alg, claims()));
        ASSERT_FALSE(r.ok()) << alg;
        EXPECT_THAT(r.error().Text(), HasSubstr("jwt auth: jwt token parsing error: token signature is invalid"));
    }
    v->Stop();
}

TEST_F(ValidatorTest, VerifiesATokenOnceWithinItsStoreTime) {
    LogCapture logs;
    auto v = validator(simpleRules());
    auto token = realm_->Mint("RS256", claims(std::chrono::hours(2)));
    ASSERT_TRUE(check(*v, token).ok());
    clock_->Advance(std::chrono::minutes(29));
    ASSERT_TRUE(check(*v, token).ok());
    EXPECT_EQ(logs.Count(kParseLine), 1);
    clock_->Advance(std::chrono::minutes(2));  // 31 minutes after the first check
    ASSERT_TRUE(check(*v, token).ok());
    EXPECT_EQ(logs.Count(kParseLine), 2);

    // Never past the expiry: a token expiring in 5 minutes is checked again after it, and then refused.
    auto shortLived = realm_->Mint("RS256", claims(std::chrono::minutes(5)));
    ASSERT_TRUE(check(*v, shortLived).ok());
    ASSERT_TRUE(check(*v, shortLived).ok());
    EXPECT_EQ(logs.Count(kParseLine), 3);
    clock_->Advance(std::chrono::minutes(7));
    auto late = check(*v, shortLived);
    ASSERT_FALSE(late.ok());
    EXPECT_NE(base::As<transport::ErrorDetails>(late.error()), nullptr);
    EXPECT_EQ(logs.Count(kParseLine), 4);

    // A token without expiry is verified on every use.
    auto c = claims();
    c.Delete("exp");
    auto forever = realm_->Mint("ES256", c);
    ASSERT_TRUE(check(*v, forever).ok());
    ASSERT_TRUE(check(*v, forever).ok());
    EXPECT_EQ(logs.Count(kParseLine), 6);
    v->Stop();
}

TEST_F(ValidatorTest, ANewKeySetUrlEmptiesTheTokenCacheAndNewRulesDoNot) {
    LogCapture logs;
    auto v = validator(simpleRules());
    logs.Clear();  // the first URL was set
    auto token = realm_->Mint("RS256", claims());
    ASSERT_TRUE(check(*v, token).ok());
    v->SetRules(model::Rules{{"other", ChannelOf("kxm", {"/*"}, {AnySubject()})}});
    auto info = check(*v, token);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->Name, "other");
    EXPECT_EQ(logs.Count(kParseLine), 1);

    v->SetJwksUrl(realm_->JwksUrl());  // the same URL: nothing happens
    ASSERT_TRUE(check(*v, token).ok());
    EXPECT_EQ(logs.Count(kParseLine), 1);

    v->SetJwksUrl(realm_->JwksUrl() + "?v=2");
    EXPECT_EQ(logs.Count("JWKS URL changed to " + realm_->JwksUrl() + "?v=2"), 1);
    EXPECT_EQ(logs.Count("Clear token cache"), 1);
    ASSERT_TRUE(check(*v, token).ok());
    EXPECT_EQ(logs.Count(kParseLine), 2);
    v->Stop();
    EXPECT_EQ(logs.Count("Cleanup jwt cache after deletion"), 1);
    EXPECT_EQ(logs.Count("Token cache finished"), 1);
    EXPECT_EQ(logs.Count("Finished jwt cache deletion"), 1);
}

TEST_F(ValidatorTest, AKeySetUrlIsLoggedWithoutItsUserInfo) {
    struct Case {
        std::string url;
        std::string shown;  // empty: only the absence of the secret is checked
    };
    const std::vector<Case> cases{
        {"https://ann:s3cret@realm.test/certs", "JWKS URL changed to https://realm.test/certs"},
        {"https://s3cret@realm.test/certs?v=1", "JWKS URL changed to https://realm.test/certs?v=1"},
        {"https://ann:s3cret@realm.test:99999/certs", ""},  // no URL: the parser's masked form
    };
    auto v = validator(simpleRules());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        LogCapture logs;
        v->SetJwksUrl(c.url);
        ASSERT_EQ(logs.Count("JWKS URL changed to "), 1);
        if (!c.shown.empty()) {
            EXPECT_EQ(logs.Count(c.shown), 1) << ::testing::PrintToString(logs.Lines());
        }
        EXPECT_EQ(logs.Count("s3cret"), 0) << ::testing::PrintToString(logs.Lines());
    }
    v->Stop();
}

TEST_F(ValidatorTest, RotatedKeysCountAfterTheNextRefreshOfTheSet) {
    auto r = testrealm::TestRealm::Start({});
    ASSERT_TRUE(r.ok());
    auto& realm = **r;
    auto v = NewJwtValidator(realm.JwksUrl(), simpleRules(), {WithClock(clock_), WithTrustedRoots(realm.Roots())});
    auto oldToken = realm.Mint("RS256", claims(std::chrono::hours(3)));
    ASSERT_TRUE(check(*v, oldToken).ok());
    ASSERT_EQ(realm.KeySetFetches(), 1);

    realm.Rotate();
    auto newToken = realm.Mint("RS256", claims(std::chrono::hours(3)));
    // The cached set is served until it is due: the new key is not known yet, the old one still is.
    auto early = check(*v, newToken);
    ASSERT_FALSE(early.ok());
    EXPECT_THAT(early.error().Text(), HasSubstr("key with id RS256-2, algorithm RS256 is not recognized"));
    clock_->Advance(std::chrono::minutes(45));
    ASSERT_TRUE(check(*v, oldToken).ok());
    EXPECT_EQ(realm.KeySetFetches(), 1);

    clock_->Advance(std::chrono::minutes(15));  // an hour after the fetch: the next look refreshes the set
    ASSERT_TRUE(Eventually([&] { return check(*v, newToken).ok(); }));
    EXPECT_EQ(realm.KeySetFetches(), 2);
    // The removed key is refused even for a token verified (and cached) before.
    auto gone = check(*v, oldToken);
    ASSERT_FALSE(gone.ok());
    EXPECT_THAT(gone.error().Text(), HasSubstr("key with id RS256-1, algorithm RS256 is not recognized"));
    v->Stop();
}

TEST_F(ValidatorTest, KeySetFailuresAreReportedAndTriedAgainAtTheNextRequest) {
    auto token = realm_->Mint("RS256", claims());
    {
        auto v = NewJwtValidator("http://127.0.0.1:1/keys", simpleRules(), {WithClock(clock_)});
        auto r = check(*v, token);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Text(),
                  "jwt auth: Failed to load trusted keys: refresh JWKS error: invalid URI - only https supported");
        EXPECT_TRUE(base::Is(r.error(), errInvalidURI));
        auto none = NewJwtValidator("", simpleRules(), {WithClock(clock_)});
        EXPECT_FALSE(none->IsJwksUrlSet());
        auto r2 = check(*none, token);
        ASSERT_FALSE(r2.ok());
        EXPECT_TRUE(base::Is(r2.error(), errInvalidURI));
    }
    auto r = testrealm::TestRealm::Start({.mode = testrealm::Mode::KeySetError});
    ASSERT_TRUE(r.ok());
    auto v = NewJwtValidator((*r)->JwksUrl(), simpleRules(), {WithClock(clock_), WithTrustedRoots((*r)->Roots())});
    EXPECT_TRUE(v->IsJwksUrlSet());
    auto failed = check(*v, token);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Text(),
              "jwt auth: Failed to load trusted keys: fetch JWKS error: key set answer status 500");
    (*r)->SetMode(testrealm::Mode::Normal);
    auto minted = (*r)->Mint("ES384", claims());
    ASSERT_TRUE(check(*v, minted).ok());

    // A realm that is down, and one that never answers (bounded by the fetch time-out).
    (*r)->SetMode(testrealm::Mode::Silent);
    auto silent = NewJwtValidator(
        (*r)->JwksUrl(), simpleRules(),
        {WithClock(clock_), WithTrustedRoots((*r)->Roots()), WithKeyFetchTimeout(std::chrono::milliseconds(300))});
    auto timedOut = check(*silent, minted);
    ASSERT_FALSE(timedOut.ok());
    EXPECT_THAT(timedOut.error().Text(), HasSubstr("jwt auth: Failed to load trusted keys: fetch JWKS error: "));
    const std::string url = (*r)->JwksUrl();
    (*r)->Stop();
    auto down = NewJwtValidator(url, simpleRules(), {WithClock(clock_), WithTrustedRoots(realm_->Roots())});
    auto refused = check(*down, minted);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().Text(), HasSubstr("jwt auth: Failed to load trusted keys: fetch JWKS error: "));
    silent->Stop();
    down->Stop();
    v->Stop();
}

TEST_F(ValidatorTest, AKeyFetchEndsWithTheValidatorsLife) {
    auto r = testrealm::TestRealm::Start({.mode = testrealm::Mode::Silent});
    ASSERT_TRUE(r.ok());
    const std::size_t tasksBefore = base::RunningTasks();
    auto v = NewJwtValidator(
        (*r)->JwksUrl(), simpleRules(),
        {WithClock(clock_), WithTrustedRoots((*r)->Roots()), WithKeyFetchTimeout(std::chrono::seconds(60))});
    base::Chan<std::string> result(1);
    auto token = realm_->Mint("RS256", claims());
    base::Go([&] {
        auto u = url("/kxm/x");
        auto res = v->IsAuthorized("Bearer " + token, &u);
        result.Send(res.ok() ? std::string("ok") : res.error().Text());
    });
    ASSERT_TRUE(Eventually([&] { return (*r)->Requests() == 1; }));  // the fetch is waiting
    v->Stop();
    auto text = result.RecvFor(std::chrono::seconds(20));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "jwt auth: Failed to load trusted keys: fetch JWKS error: context canceled");
    // The fetch itself ends too, long before its own minute: nothing of the validator keeps running.
    EXPECT_TRUE(Eventually([&] { return base::RunningTasks() <= tasksBefore; }))
        << base::RunningTasks() << " tasks running, " << tasksBefore << " before the validator";
    (*r)->Stop();
}

TEST_F(ValidatorTest, ChoosesTheChannelByPathClaimsAndRole) {
    LogCapture logs;
    auto c = claims();
    c.SetMember("groups", *Value::Parse(R"(["Admins","viewers"])"));
    c.SetMember("scope", Value::String("a b c"));
    c.SetMember("org", *Value::Parse(R"({"teams":[{"id":"t1"},{"id":"t2"}],"level":3,"active":true})"));
    const auto token = realm_->Mint("ES256", c);
    struct Case {
        const char* name;
        model::Rules rules;
        std::string path;
        std::string want;  // the channel, or the error's technical text
    } cases[] = {
        {"list value, other case", {{"a", ChannelOf("kxm", {"/*"}, {ClaimOf("$.groups", {"admins"})})}}, "/kxm/x", "a"},
        {"blank-split string", {{"a", ChannelOf("kxm", {"/*"}, {ClaimOf("$.scope", {"b"})})}}, "/kxm/x", "a"},
        {"wildcard path", {{"a", ChannelOf("kxm", {"/*"}, {ClaimOf("$.org.teams[*].id", {"t2"})})}}, "/kxm/x", "a"},
        {"recursive path", {{"a", ChannelOf("kxm", {"/*"}, {ClaimOf("$..id", {"t1"})})}}, "/kxm/x", "a"},
        {"second claim satisfies",
         {{"a", ChannelOf("kxm", {"/*"}, {ClaimOf("$.missing", {"x"}), ClaimOf("$.sub", {"USER-1"})})}},
         "/kxm/x",
         "a"},
        {"path chooses",
         {{"a", ChannelOf("kxm", {"/live/*"}, {AnySubject()})}, {"b", ChannelOf("kxm", {"/rec/*"}, {AnySubject()})}},
         "/kxm/rec/1",
         "b"},
        {"administrator outranks empty role",
         {{"a", ChannelOf("kxm", {"/*"}, {AnySubject()}, "")},
          {"b", ChannelOf("kxm", {"/*"}, {AnySubject()}, "administrator")},
          {"c", ChannelOf("kxm", {"/*"}, {AnySubject()}, "")}},
         "/kxm/x",
         "b"},
        {"unknown role loses against empty role",
         {{"a", ChannelOf("kxm", {"/*"}, {AnySubject()}, "operator")},
          {"b", ChannelOf("kxm", {"/*"}, {AnySubject()}, "")}},
         "/kxm/x",
         "b"},
        {"no claims never match",
         {{"a", ChannelOf("kxm", {"/*"}, {})}},
         "/kxm/x",
         "jwt auth: Failed to check roles for sessionId session-7 : access denied - no matching channel definition "
         "found"},
        {"number, boolean and object never match",
         {{"a",
           ChannelOf("kxm", {"/*"},
                     {ClaimOf("$.org.level", {"3"}), ClaimOf("$.org.active", {"true"}), ClaimOf("$.org", {"x"})})}},
         "/kxm/x",
         "jwt auth: Failed to check roles for sessionId session-7 : access denied - no matching channel definition "
         "found"},
        {"other target",
         {{"a", ChannelOf("kxm", {"/*"}, {AnySubject()})}},
         "/cam/x",
         "jwt auth: Failed to check roles for sessionId session-7 : access denied - no matching channel definition "
         "found"},
        {"empty rules",
         {},
         "/kxm/x",
         "jwt auth: Failed to check roles for sessionId session-7 : access denied - no rules defined"},
    };
    for (const auto& tc : cases) {
        auto v = validator(tc.rules);
        auto info = check(*v, token, tc.path);
        if (tc.want.starts_with("jwt auth:")) {
            ASSERT_FALSE(info.ok()) << tc.name;
            const auto* d = base::As<transport::ErrorDetails>(info.error());
            ASSERT_NE(d, nullptr) << tc.name;
            EXPECT_EQ(d->Status, 401);
            EXPECT_EQ(d->Detail, kRolesDetail);
            EXPECT_EQ(d->TechnicalError, tc.want) << tc.name;
        } else {
            ASSERT_TRUE(info.ok()) << tc.name << ": " << info.error().Text();
            EXPECT_EQ(info->Name, tc.want) << tc.name;
        }
        v->Stop();
    }
    EXPECT_EQ(logs.Count("Warn: Unexpected claim item type float64"), 1);
    EXPECT_EQ(logs.Count("Warn: Unexpected claim item type bool"), 1);
    EXPECT_EQ(logs.Count("Warn: Unexpected claim item type map[string]interface {}"), 1);
    EXPECT_EQ(logs.Count("Warn: Unexpected empty claims at uplink model"), 1);
    EXPECT_EQ(logs.Count("Request path '/cam/x' does not match targets '{\"kxm\":{\"paths\":[\"/*\"]}}' of rule 'a'"),
              1);

    // No rules at all.
    auto v = validator(std::nullopt);
    auto r = check(*v, token);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr("access denied - invalid configuration, access rules not set"));
    v->Stop();
}

TEST_F(ValidatorTest, ExpiredChannelsAreSkippedAndTheLatestEndIsReported) {
    auto expired = [&](const std::string& target, std::int64_t endsAgo) {
        auto ch = ChannelOf(target, {"/*"}, {AnySubject()});
        ch.ValidUntil = base::Time::Unix(now() - endsAgo);
        return ch;
    };
    auto token = realm_->Mint("PS256", claims());
    auto v = validator(model::Rules{{"a", expired("kxm", 3600)}, {"b", expired("kxm", 60)}, {"c", expired("cam", 10)}});
    auto r = check(*v, token);
    ASSERT_FALSE(r.ok());
    const auto* d = base::As<transport::ErrorDetails>(r.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->TechnicalError,
              "jwt auth: Failed to check roles for sessionId session-7 : access denied - expired. "
              "Access was allowed until 2023-11-14T22:12:20Z");

    // A channel still valid wins, and its end is returned.
    auto valid = ChannelOf("kxm", {"/*"}, {AnySubject()});
    valid.ValidUntil = base::Time::Unix(now() + 60);
    v->SetRules(model::Rules{{"a", expired("kxm", 10)}, {"b", valid}});
    auto info = check(*v, token);
    ASSERT_TRUE(info.ok()) << info.error().Text();
    EXPECT_EQ(info->Name, "b");
    EXPECT_EQ(info->ValidUntil.UnixSeconds(), now() + 60);
    v->Stop();
}

}  // namespace
}  // namespace kelvane::jwt
