// IsAuthorized per check on one core: a cached token, and fresh tokens (a new one per call, so the token cache
// never hits) next to a bare OpenSSL EVP verification of the same tokens with the same public key, for RS256
// (RSA-2048) and ES256 (P-256). Logging as deployed: Info and above.
//   auth_bench [FRESH_TOKENS] [CACHED_CALLS]

#include <openssl/evp.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "internal/jwt/jws.h"
#include "internal/jwt/jwt.h"
#include "logging/logger.h"
#include "net/tls_config.h"
#include "tools/testrealm/test_realm.h"

namespace {

using namespace kelvane;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "auth_bench: %s\n", why.c_str());
    std::exit(1);
}

double nsPer(Clock::duration d, std::size_t n) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
           static_cast<double>(n);
}

// The bare verification a JWS library does at least: decode the signature, convert ES to DER, verify.
bool bareVerify(const std::string& token, EVP_PKEY* key, bool ecdsa) {
    const auto dot = token.rfind('.');
    auto sig = base::Base64Decode(std::string_view(token).substr(dot + 1), base::Base64::RawURL);
    if (!sig.ok()) {
        return false;
    }
    std::string s = ecdsa ? net::RawEcdsaToDer(*sig) : *sig;
    static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(md, nullptr, sha256, nullptr, key) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                               reinterpret_cast<const unsigned char*>(token.data()), dot) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

struct Figures {
    double ours = 0;
    double openssl = 0;
};

Figures fresh(testrealm::TestRealm& realm, const std::string& alg, std::size_t n, const model::Rules& rules) {
    std::vector<std::string> tokens;
    tokens.reserve(n);
    const auto now = base::Time::Now().UnixSeconds();
    for (std::size_t i = 0; i < n; ++i) {
        auto c = testrealm::StandardClaims(now);
        c.SetMember("sid", base::json::Value::String("s-" + std::to_string(i)));
        c.SetMember("email", base::json::Value::String("bench@example.com"));
        tokens.push_back(realm.Mint(alg, c));
    }
    auto v = jwt::NewJwtValidator(realm.JwksUrl(), rules, {jwt::WithTrustedRoots(realm.Roots())});
    auto url = base::Url::Parse("https://tunnel/kxm/live").value();
    // Fetch the key set before timing.
    if (!v->IsAuthorized("Bearer " + realm.Mint(alg, testrealm::StandardClaims(now)), &url).ok()) {
        die("warm-up check failed for " + alg);
    }
    std::vector<std::string> headers;
    headers.reserve(n);
    for (const auto& t : tokens) {
        headers.push_back("Bearer " + t);
    }
    net::PKeyPtr pub = [&] {
        auto jwk = realm.Key(alg).PublicJwk().Dump();
        auto set = jwt::ParseJwkSet(R"({"keys":[)" + jwk + "]}");
        if (!set.ok() || set->keys.empty()) {
            die("no public key for " + alg);
        }
        return set->keys[0].key;
    }();
    // Blocks of both side by side, so that a change of the machine's load falls on both alike.
    constexpr std::size_t kBlock = 50;
    Clock::duration ours{}, bare{};
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t end = std::min(n, start + kBlock);
        auto t0 = Clock::now();
        for (std::size_t i = start; i < end; ++i) {
            if (!v->IsAuthorized(headers[i], &url).ok()) {
                die("fresh check failed for " + alg);
            }
        }
        auto t1 = Clock::now();
        for (std::size_t i = start; i < end; ++i) {
            if (!bareVerify(tokens[i], pub.get(), alg == "ES256")) {
                die("bare verification failed for " + alg);
            }
        }
        ours += t1 - t0;
        bare += Clock::now() - t1;
    }
    v->Stop();
    Figures f;
    f.ours = nsPer(ours, n);
    f.openssl = nsPer(bare, n);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t freshTokens = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    const std::size_t cachedCalls = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000000;

    // One core for every task of the process (threads inherit the mask).
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    sched_setaffinity(0, sizeof(one), &one);
    logging::SetLogLevel({logging::LogLevel::Info, logging::LogLevel::Warn, logging::LogLevel::Error});
    // Standard output holds only the figures.
    logging::SetTargetConsole([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });

    auto r = testrealm::TestRealm::Start({});
    if (!r.ok()) {
        die(r.error().Text());
    }
    auto& realm = **r;
    model::Channel ch;
    ch.Targets = model::Targets{{"kxm", model::Target{model::Paths({"/*"})}}};
    ch.Claims = std::vector<model::Claim>{{"$.sub", std::vector<std::string>{"user-1"}}};
    model::Rules rules{{"viewers", ch}};

    // Cached: one token checked over and over.
    auto v = jwt::NewJwtValidator(realm.JwksUrl(), rules, {jwt::WithTrustedRoots(realm.Roots())});
    auto c = testrealm::StandardClaims(base::Time::Now().UnixSeconds());
    c.SetMember("sid", base::json::Value::String("s-cached"));
    const std::string header = "Bearer " + realm.Mint("RS256", c);
    auto url = base::Url::Parse("https://tunnel/kxm/live").value();
    if (!v->IsAuthorized(header, &url).ok()) {
        die("cached check failed");
    }
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < cachedCalls; ++i) {
        if (!v->IsAuthorized(header, &url).ok()) {
            die("cached check failed");
        }
    }
    const double cached = nsPer(Clock::now() - t0, cachedCalls);
    v->Stop();

    Figures rs = fresh(realm, "RS256", freshTokens, rules);
    Figures es = fresh(realm, "ES256", freshTokens, rules);
    realm.Stop();

    std::printf("cached_per_s: %.0f\n", 1e9 / cached);
    std::printf("fresh_rs256_ours_ns: %.0f\n", rs.ours);
    std::printf("fresh_rs256_openssl_ns: %.0f\n", rs.openssl);
    std::printf("fresh_rs256_ours_per_s: %.0f\n", 1e9 / rs.ours);
    std::printf("fresh_es256_ours_ns: %.0f\n", es.ours);
    std::printf("fresh_es256_openssl_ns: %.0f\n", es.openssl);
    std::printf("fresh_es256_ours_per_s: %.0f\n", 1e9 / es.ours);
    std::printf("fresh_es256_vs_openssl: %.3f\n", es.openssl / es.ours);
    std::printf("cached_ns: %.0f\n", cached);
    std::printf("fresh_vs_openssl: %.3f\n", rs.openssl / rs.ours);
    return 0;
}
