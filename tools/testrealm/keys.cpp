#include "tools/testrealm/keys.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"

namespace kelvane::testrealm {

namespace {

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "testrealm: %s\n", why.c_str());
    std::abort();
}

const char* digestOf(std::string_view alg) {
    if (alg == "EdDSA") {
        return nullptr;
    }
    if (alg.ends_with("256")) {
        return "SHA256";
    }
    if (alg.ends_with("384")) {
        return "SHA384";
    }
    return "SHA512";
}

std::size_t fieldBytes(std::string_view alg) {
    if (alg == "ES256") {
        return 32;
    }
    if (alg == "ES384") {
        return 48;
    }
    return 66;
}

std::string bnParam(EVP_PKEY* key, const char* name, int pad) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
        die(std::string("no key parameter ") + name);
    }
    std::string out(pad > 0 ? static_cast<std::size_t>(pad) : static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
    BN_free(bn);
    return base::Base64Encode(out, base::Base64::RawURL);
}

}  // namespace

const std::vector<std::string>& Algorithms() {
    static const std::vector<std::string> algs = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                                  "PS512", "ES256", "ES384", "ES512", "EdDSA"};
    return algs;
}

SigningKey GenerateSigningKey(const std::string& alg, std::string kid) {
    EVP_PKEY* k = nullptr;
    if (alg.starts_with("RS") || alg.starts_with("PS")) {
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
    } else if (alg == "ES256") {
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    } else if (alg == "ES384") {
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    } else if (alg == "ES512") {
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
    } else if (alg == "EdDSA") {
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    } else {
        die("no key for algorithm " + alg);
    }
    if (k == nullptr) {
        die("key generation failed for " + alg);
    }
    return SigningKey{alg, std::move(kid), net::WrapPKey(k)};
}

base::json::Value SigningKey::PublicJwk() const {
    auto jwk = base::json::Value::Object();
    jwk.SetMember("kid", base::json::Value::String(kid));
    jwk.SetMember("alg", base::json::Value::String(alg));
    jwk.SetMember("use", base::json::Value::String("sig"));
    EVP_PKEY* k = key.get();
    if (alg.starts_with("RS") || alg.starts_with("PS")) {
        jwk.SetMember("kty", base::json::Value::String("RSA"));
        jwk.SetMember("n", base::json::Value::String(bnParam(k, OSSL_PKEY_PARAM_RSA_N, 0)));
        jwk.SetMember("e", base::json::Value::String(bnParam(k, OSSL_PKEY_PARAM_RSA_E, 0)));
    } else if (alg.starts_with("ES")) {
        const int size = static_cast<int>(fieldBytes(alg));
        jwk.SetMember("kty", base::json::Value::String("EC"));
        jwk.SetMember("crv", base::json::Value::String(alg == "ES256" ? "P-256" : alg == "ES384" ? "P-384" : "P-521"));
        jwk.SetMember("x", base::json::Value::String(bnParam(k, OSSL_PKEY_PARAM_EC_PUB_X, size)));
        jwk.SetMember("y", base::json::Value::String(bnParam(k, OSSL_PKEY_PARAM_EC_PUB_Y, size)));
    } else {
        std::string raw(32, '\0');
        std::size_t len = raw.size();
        EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(raw.data()), &len);
        raw.resize(len);
        jwk.SetMember("kty", base::json::Value::String("OKP"));
        jwk.SetMember("crv", base::json::Value::String("Ed25519"));
        jwk.SetMember("x", base::json::Value::String(base::Base64Encode(raw, base::Base64::RawURL)));
    }
    return jwk;
}

std::string SigningKey::SignBytes(std::string_view signingInput) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok =
        md != nullptr && EVP_DigestSignInit_ex(md, &pctx, digestOf(alg), nullptr, nullptr, key.get(), nullptr) == 1;
    if (ok && alg.starts_with("PS")) {
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    }
    std::size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(signingInput.data());
    ok = ok && EVP_DigestSign(md, nullptr, &len, in, signingInput.size()) == 1;
    std::string sig(len, '\0');
    ok = ok && EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, in, signingInput.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) {
        die("signing failed for " + alg);
    }
    sig.resize(len);
    if (!alg.starts_with("ES")) {
        return sig;
    }
    // ECDSA signs in DER; JWS carries R‖S of the curve's size.
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    if (es == nullptr) {
        die("unreadable ECDSA signature");
    }
    const int size = static_cast<int>(fieldBytes(alg));
    std::string raw(2 * static_cast<std::size_t>(size), '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), size);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + size, size);
    ECDSA_SIG_free(es);
    return raw;
}

std::string SigningKey::Sign(std::string_view headerJson, std::string_view payloadJson) const {
    std::string input = base::Base64Encode(headerJson, base::Base64::RawURL) + "." +
                        base::Base64Encode(payloadJson, base::Base64::RawURL);
    std::string sig = SignBytes(input);
    return input + "." + base::Base64Encode(sig, base::Base64::RawURL);
}

std::string StandardHeader(const SigningKey& key) {
    auto h = base::json::Value::Object();
    h.SetMember("alg", base::json::Value::String(key.alg));
    h.SetMember("kid", base::json::Value::String(key.kid));
    h.SetMember("typ", base::json::Value::String("JWT"));
    return h.Dump();
}

}  // namespace kelvane::testrealm
