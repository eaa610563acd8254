// Hostile tokens and key sets: refused with the validator's errors, never a crash or a hang, and no token
// text in any log line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include "base/encoding.h"
#include "internal/jwt/jwt.h"
#include "tests/auth/fixture.h"

namespace kelvane::jwt {
namespace {

using base::json::Value;
using jwttest::AnySubject;
using jwttest::ChannelOf;
using jwttest::LogCapture;
using testing::HasSubstr;

std::string b64(std::string_view s) { return base::Base64Encode(s, base::Base64::RawURL); }

std::string publicPEM(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

std::string hs256(std::string_view key, std::string_view input) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    return std::string(reinterpret_cast<char*>(mac), len);
}

class HostileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Keys a broken or hostile realm might publish: algorithms that must never verify with a public key, and
        // malformed keys that are skipped one by one.
        rsa_ = testrealm::GenerateSigningKey("RS256", "none-key");
        auto noneKey = rsa_.PublicJwk();
        noneKey.SetMember("alg", Value::String("none"));
        auto hsKey = rsa_.PublicJwk();
        hsKey.SetMember("kid", Value::String("hs-key"));
        hsKey.SetMember("alg", Value::String("HS256"));
        std::string zeros32 = b64(std::string(32, '\x01'));
        testrealm::Config cfg;
        cfg.extraKeys = {
            noneKey.Dump(),
            hsKey.Dump(),
            R"({"kty":"EC","kid":"short","alg":"ES256","crv":"P-256","x":"AAAA","y":"AAAA"})",
            R"({"kty":"EC","kid":"off-curve","alg":"ES256","crv":"P-256","x":")" + zeros32 + R"(","y":")" + zeros32 +
                R"("})",
            R"({"kty":"RSA","kid":"tiny","alg":"RS256","n":"AQAB","e":"AQAB"})",
            R"({"kty":"oct","kid":"secret","alg":"HS256","k":"c2VjcmV0"})",
            R"({"kty":"OKP","kid":"x","alg":"EdDSA","crv":"X25519","x":")" + zeros32 + R"("})",
            R"({"kty":"RSA","kid":7,"alg":"RS256"})",
            "42",
        };
        logs_ = std::make_unique<LogCapture>();
        auto r = testrealm::TestRealm::Start(cfg);
        ASSERT_TRUE(r.ok());
        realm_ = std::move(r).value();
        v_ = NewJwtValidator(realm_->JwksUrl(), model::Rules{{"ch", ChannelOf("kxm", {"/*"}, {AnySubject()})}},
                             {WithTrustedRoots(realm_->Roots())});
    }
    void TearDown() override { v_->Stop(); }

    base::Result<model::ChannelInfo> check(const std::string& token) {
        tokens_.push_back(token);
        auto u = base::Url::Parse("https://tunnel/kxm/x").value();
        auto r = v_->IsAuthorized("Bearer " + token, &u);
        if (!r.ok()) {
            // As the connection loop does with a refusal.
            logging::DefaultLogger()->Errorf("refused: %s", r.error().Text());
        }
        return r;
    }

    Value claims() { return testrealm::StandardClaims(base::Time::Now().UnixSeconds()); }

    testrealm::SigningKey rsa_;
    std::unique_ptr<LogCapture> logs_;
    std::unique_ptr<testrealm::TestRealm> realm_;
    std::shared_ptr<JwtValidator> v_;
    std::vector<std::string> tokens_;
};

TEST_F(HostileTest, MalformedKeysAreSkippedOneByOne) {
    auto good = check(realm_->Mint("ES256", claims()));
    ASSERT_TRUE(good.ok()) << good.error().Text();
    for (int i = 12; i <= 18; ++i) {
        EXPECT_EQ(logs_->Count(base::Sprintf("Warn: Skipping key %d of the key set: ", i)), 1) << i;
    }
    EXPECT_EQ(logs_->Count("Skipping key 10 "), 0);  // "none-key" and "hs-key" are well-formed keys
    EXPECT_EQ(logs_->Count("Skipping key 11 "), 0);
    EXPECT_EQ(logs_->Count("Warn: Skipping key 17 of the key set: member \"kid\" is not a string"), 1);
    EXPECT_EQ(logs_->Count("Warn: Skipping key 18 of the key set: not an object"), 1);
}

TEST_F(HostileTest, HostileTokensAreRefusedAndNoTokenTextIsLogged) {
    auto rs = realm_->Key("RS256");
    auto es = realm_->Key("ES256");
    const std::string body = claims().Dump();
    const std::string good = realm_->Mint("RS256", claims());
    const auto dot1 = good.find('.'), dot2 = good.rfind('.');
    const std::string rsInput = good.substr(0, dot2);
    const std::string rsSig = good.substr(dot2 + 1);
    const std::string esGood = realm_->Mint("ES256", claims());
    const std::string esInput = esGood.substr(0, esGood.rfind('.'));
    const std::string esRaw = *base::Base64Decode(esGood.substr(esGood.rfind('.') + 1), base::Base64::RawURL);
    const std::string esDer = es.SignBytes(esInput);  // R‖S; a DER form below is longer

    auto signedBody = [&](std::string_view payload) { return rs.Sign(testrealm::StandardHeader(rs), payload); };
    auto withExp = [&](const std::string& exp) { return signedBody(R"({"sub":"user-1","exp":)" + exp + "}"); };
    std::string deep = std::string(10000, '[') + std::string(10000, ']');
    const std::string noneInput = b64(R"({"alg":"none","kid":"none-key","typ":"JWT"})") + "." + b64(body);
    const std::string hsInput = b64(R"({"alg":"HS256","kid":"hs-key","typ":"JWT"})") + "." + b64(body);

    struct Case {
        const char* name;
        std::string token;
        std::string error;
    } cases[] = {
        {"alg none, key of another algorithm", rs.Sign(R"({"alg":"none","kid":"RS256-1","typ":"JWT"})", body),
         "algorithm none is not recognized as trusted issuer"},
        {"alg none, key declaring none", noneInput + ".",
         R"(token is unverifiable: signing method "none" is not accepted)"},
        {"HS256 keyed with the public key", hsInput + "." + b64(hs256(publicPEM(rsa_.key.get()), hsInput)),
         R"(token is unverifiable: signing method "HS256" is not accepted)"},
        {"HS256 with an RSA kid", b64(R"({"alg":"HS256","kid":"RS256-1","typ":"JWT"})") + "." + b64(body) + ".c2ln",
         "algorithm HS256 is not recognized as trusted issuer"},
        {"signature cut short", rsInput + "." + rsSig.substr(0, rsSig.size() - 6), "token signature is invalid"},
        {"signature padded", rsInput + "." + rsSig + "AAAA", "token signature is invalid"},
        {"signature with base64 padding",
         rsInput + "." + b64(std::string(256, 'x')) + "==", "could not base64 decode signature"},
        {"ES256 signature of 63 bytes", esInput + "." + b64(esRaw.substr(0, 63)),
         "ECDSA signature of the wrong length"},
        {"ES256 signature of 65 bytes", esInput + "." + b64(esRaw + "x"), "ECDSA signature of the wrong length"},
        {"ES256 signature as DER", esInput + "." + b64("\x30\x44" + esDer.substr(0, 68)),
         "ECDSA signature of the wrong length"},
        {"ES256 signature all zero", esInput + "." + b64(std::string(64, '\0')), "token signature is invalid"},
        {"header not JSON", b64("{not json") + "." + b64(body) + ".c2ln", "the authorization header can not be parsed"},
        {"header not an object", b64("[1,2]") + "." + b64(body) + ".c2ln",
         "the authorization header can not be parsed: not a JSON object"},
        {"header not base64", "e30*." + b64(body) + ".c2ln", "the authorization header format mismatch"},
        {"1 MB of base64", std::string(1 << 20, 'A') + "." + b64(body) + ".c2ln",
         "the authorization header is not valid"},
        {"60 kB of base64 in the header", std::string(60000, 'A') + "." + b64(body) + ".c2ln",
         "the authorization header can not be parsed"},
        {"payload nested 10000 deep", signedBody(deep), "token is malformed: could not JSON decode claim"},
        {"payload not an object", signedBody("[1]"), "token is malformed: could not JSON decode claim"},
        {"exp as a string", withExp(R"("9999999999")"), "token is malformed: a time claim is not a NumericDate"},
        {"exp huge", withExp("1e300"), "token is malformed: a time claim is out of range"},
        {"exp beyond int64", withExp("99999999999999999999999"), "token is malformed: a time claim is out of range"},
        {"exp negative", withExp("-5"), "token is malformed: a time claim is out of range"},
        {"crit member", rs.Sign(R"({"alg":"RS256","kid":"RS256-1","typ":"JWT","crit":["exp"]})", body),
         "token is unverifiable: critical header parameters are not supported"},
        {"no dot", "abcdefghijklmnop", "the authorization header is not valid"},
        {"one dot", "abcdefgh.ijklmnop", "the authorization header is not valid"},
        {"three dots", good + ".c2ln", "token is malformed: token contains an invalid number of segments"},
        {"empty header segment", good.substr(dot1), "the authorization header can not be parsed"},
        {"empty payload segment", good.substr(0, dot1) + ".." + rsSig, "token signature is invalid"},
        {"empty signature", rsInput + ".", "token signature is invalid"},
        {"controls in kid", rs.Sign(R"({"alg":"RS256","kid":"a\nInfo: forged","typ":"JWT"})", body),
         "key with id a?Info: forged, algorithm RS256"},
        {"empty token", "", "the authorization header not present"},
    };
    for (const auto& c : cases) {
        auto r = check(c.token);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_THAT(r.error().Text(), HasSubstr(c.error)) << c.name;
        EXPECT_THAT(r.error().Text(), testing::StartsWith("jwt auth: ")) << c.name;
    }
    // Sound variants of the same shapes pass: a fractional expiry, and the good tokens themselves.
    EXPECT_TRUE(check(withExp(std::to_string(base::Time::Now().UnixSeconds() + 3600) + ".5")).ok());
    EXPECT_TRUE(check(good).ok());
    EXPECT_TRUE(check(esGood).ok());
    EXPECT_TRUE(check(good).ok());  // from the cache

    // No token, and no segment of one, in any line that was logged.
    const auto lines = logs_->Lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& token : tokens_) {
        std::vector<std::string> parts;
        for (std::size_t start = 0;;) {
            auto dot = token.find('.', start);
            parts.push_back(token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos) {
                break;
            }
            start = dot + 1;
        }
        for (const auto& part : parts) {
            if (part.size() < 8) {
                continue;  // too short to tell apart from ordinary text
            }
            const std::string probe = part.substr(0, 8);
            for (const auto& line : lines) {
                ASSERT_EQ(line.find(probe), std::string::npos) << "token text in log line: " << line;
            }
        }
    }
}

}  // namespace
}  // namespace kelvane::jwt
