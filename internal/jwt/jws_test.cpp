#include "internal/jwt/jws.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <thread>

#include "base/encoding.h"
#include "internal/jwt/token.h"

namespace kelvane::jwt {
namespace {

net::PKeyPtr newEcKey() { return net::WrapPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }
net::PKeyPtr newRsaKey() {
    return net::WrapPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)));
}

// A JWS signature of input: PKCS #1 v1.5 for RS256, PSS for PS256, R‖S for ES256.
std::string sign(const std::string& alg, EVP_PKEY* key, std::string_view input) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, key), 1);
    if (alg == "PS256") {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 1);
    }
    std::size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    EXPECT_EQ(EVP_DigestSign(md, nullptr, &len, in, input.size()), 1);
    std::string sig(len, '\0');
    EXPECT_EQ(EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()), 1);
    EVP_MD_CTX_free(md);
    sig.resize(len);
    if (alg != "ES256") {
        return sig;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(es);
    return raw;
}

struct signedInput {
    std::string alg;
    net::PKeyPtr key;
    std::string input;
    std::string sig;
};

// Every signature verifies with its own key under its own algorithm and with no other pair, however the checks
// are interleaved: more keys than a thread keeps contexts for, and one RSA key under two algorithms.
TEST(VerifySignature, EachSignatureVerifiesOnlyWithItsOwnKeyAndAlgorithm) {
    std::vector<signedInput> all;
    const net::PKeyPtr rsa = newRsaKey();
    for (const char* alg : {"RS256", "PS256"}) {
        std::string input = std::string("header.") + alg;
        all.push_back({alg, rsa, input, sign(alg, rsa.get(), input)});
    }
    for (int i = 0; i < 11; ++i) {
        net::PKeyPtr k = newEcKey();
        std::string input = "header.ec" + std::to_string(i);
        all.push_back({"ES256", k, input, sign("ES256", k.get(), input)});
    }
    for (int round = 0; round < 3; ++round) {
        for (std::size_t s = 0; s < all.size(); ++s) {
            for (std::size_t k = 0; k < all.size(); ++k) {
                const auto& sig = all[s];
                const auto& with = all[k];
                const bool sameKey = sig.key == with.key;
                base::Error e = VerifySignature(with.alg, with.key.get(), sig.input, sig.sig);
                if (s == k) {
                    EXPECT_FALSE(e) << sig.alg << " #" << s << ": " << e.Text();
                } else {
                    EXPECT_TRUE(e) << sig.alg << " #" << s << " accepted by " << with.alg << " #" << k;
                }
                if (sameKey && s != k) {
                    // The same RSA key under the other algorithm.
                    EXPECT_EQ(e.Text(), "token signature is invalid: verification error");
                }
            }
        }
    }
}

TEST(VerifySignature, ThreadsCheckTheSameKeyAtOnce) {
    const net::PKeyPtr key = newEcKey();
    const net::PKeyPtr other = newEcKey();
    const std::string sig = sign("ES256", key.get(), "header.payload");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                if (VerifySignature("ES256", key.get(), "header.payload", sig) ||
                    !VerifySignature("ES256", key.get(), "header.payloaX", sig) ||
                    !VerifySignature("ES256", other.get(), "header.payload", sig)) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

std::string segment(std::string_view json) { return base::Base64Encode(json, base::Base64::RawURL); }

// With a memo of headers, every token gets the answer it gets without one, first time and again: refused
// headers are not remembered, and a remembered header still needs its key in the set of the moment.
TEST(DecomposeToken, AMemoOfHeadersChangesNoAnswer) {
    JwkSet keys{{Jwk{"k1", "ES256", "EC", newEcKey()}}};
    const JwkSet otherKeys{{Jwk{"k2", "ES256", "EC", newEcKey()}}};
    const std::string good = segment(R"({"typ":"JWT","kid":"k1","alg":"ES256"})");
    struct testCase {
        std::string header;
        const JwkSet* keys;
        std::string error;  // empty: accepted
    };
    const std::vector<testCase> cases = {
        {good, &keys, ""},
        {segment(R"({"typ":"JWT","kid":"k1","alg":"RS256"})"), &keys,
         "jwt token not accepted, key with id k1, algorithm RS256 is not recognized as trusted issuer"},
        {segment(R"({"kid":"k1","alg":"ES256"})"), &keys, "the authorization header field type not defined"},
        {segment(R"({"typ":"JWT","kid":"","alg":"ES256"})"), &keys, "the authorization header invalid"},
        {"e30*", &keys, "the authorization header format mismatch"},
        {good, &otherKeys,
         "jwt token not accepted, key with id k1, algorithm ES256 is not recognized as trusted issuer"},
        {good, nullptr, "unable to validate token. No trusted keys set"},
        {good, &keys, ""},
    };
    HeaderMemo memo;
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& c : cases) {
            const std::string token = c.header + ".e30.c2ln";
            auto plain = decomposeToken(token, c.keys);
            auto memoised = decomposeToken(token, c.keys, &memo);
            ASSERT_EQ(plain.ok(), c.error.empty()) << c.header;
            ASSERT_EQ(memoised.ok(), c.error.empty()) << c.header << " pass " << pass;
            if (!c.error.empty()) {
                EXPECT_EQ(plain.error().Text(), c.error);
                EXPECT_EQ(memoised.error().Text(), c.error) << "pass " << pass;
                continue;
            }
            EXPECT_EQ(memoised->header.kid, "k1");
            EXPECT_EQ(memoised->header.alg, "ES256");
            EXPECT_EQ(memoised->key, keys.keys[0].key);
            EXPECT_EQ(memoised->payload, "e30");
        }
    }
}

}  // namespace
}  // namespace kelvane::jwt
