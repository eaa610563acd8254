#include "internal/jwt/jws.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>

#include "base/encoding.h"
#include "base/json.h"
#include "base/sprintf.h"
#include "internal/jwt/log.h"

namespace kelvane::jwt {

namespace {

// Moduli outside this range are refused: smaller ones are weak, larger ones make every check slow.
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;

struct curve {
    std::string_view crv;    // JWK name
    const char* group;       // OpenSSL group name
    std::size_t fieldBytes;  // size of one coordinate, and of R and S
};
constexpr std::array<curve, 3> kCurves = {{
    {"P-256", "prime256v1", 32},
    {"P-384", "secp384r1", 48},
    {"P-521", "secp521r1", 66},
}};

struct algorithm {
    std::string_view name;
    enum Family { RS, PS, ES, EdDSA } family;
    const char* digest;   // null for EdDSA
    const char* group;    // the curve of an ES algorithm
    std::size_t rsBytes;  // the size of R and of S for ES
};
constexpr std::array<algorithm, 10> kAlgorithms = {{
    {"RS256", algorithm::RS, "SHA256", nullptr, 0},
    {"RS384", algorithm::RS, "SHA384", nullptr, 0},
    {"RS512", algorithm::RS, "SHA512", nullptr, 0},
    {"PS256", algorithm::PS, "SHA256", nullptr, 0},
    {"PS384", algorithm::PS, "SHA384", nullptr, 0},
    {"PS512", algorithm::PS, "SHA512", nullptr, 0},
    {"ES256", algorithm::ES, "SHA256", "prime256v1", 32},
    {"ES384", algorithm::ES, "SHA384", "secp384r1", 48},
    {"ES512", algorithm::ES, "SHA512", "secp521r1", 66},
    {"EdDSA", algorithm::EdDSA, nullptr, nullptr, 0},
}};

// Fetched once: a fetch by name on every verification costs a provider lookup.
const EVP_MD* digest(const char* name) {
    static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    static EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    if (name == nullptr) {
        return nullptr;
    }
    std::string_view n(name);
    return n == "SHA256" ? sha256 : n == "SHA384" ? sha384 : sha512;
}

const algorithm* findAlgorithm(std::string_view alg) {
    for (const auto& a : kAlgorithms) {
        if (a.name == alg) {
            return &a;
        }
    }
    return nullptr;
}

base::Result<std::string> member(const base::json::Node& key, const char* name) {
    auto n = key.Find(name);
    if (!n || !n->IsString()) {
        return base::Error::New(base::Sprintf("member %q missing or not a string", name));
    }
    auto bytes = base::Base64Decode(n->String(), base::Base64::RawURL);
    if (!bytes.ok()) {
        return base::Error::New(base::Sprintf("member %q: %s", name, bytes.error().Text()));
    }
    if (bytes->empty()) {
        return base::Error::New(base::Sprintf("member %q is empty", name));
    }
    return bytes;
}

base::Result<net::PKeyPtr> fromData(const char* type, OSSL_PARAM_BLD* bld) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* pkey = nullptr;
    const bool ok = params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    if (!ok) {
        EVP_PKEY_free(pkey);
        return base::Error::New("the key parameters are not accepted");
    }
    return net::WrapPKey(pkey);
}

base::Result<net::PKeyPtr> importRsa(const base::json::Node& key) {
    auto n = member(key, "n");
    if (!n.ok()) {
        return n.error();
    }
    auto e = member(key, "e");
    if (!e.ok()) {
        return e.error();
    }
    if (e->size() > 8) {
        return base::Error::New("the exponent is too large");
    }
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr);
    BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    base::Result<net::PKeyPtr> out = base::Error::New("out of memory");
    if (bn != nullptr && be != nullptr && bld != nullptr) {
        const int bits = BN_num_bits(bn);
        if (bits < kMinRsaBits || bits > kMaxRsaBits) {
            out = base::Error::New(base::Sprintf("a modulus of %d bits is not accepted", bits));
        } else if (!BN_is_odd(be) || BN_is_one(be)) {
            out = base::Error::New("the exponent is not valid");
        } else if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
                   OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1) {
            out = fromData("RSA", bld);
        }
    }
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return out;
}

base::Result<net::PKeyPtr> importEc(const base::json::Node& key) {
    auto crvNode = key.Find("crv");
    std::string crv = crvNode ? crvNode->String() : std::string();
    const curve* c = nullptr;
    for (const auto& k : kCurves) {
        if (k.crv == crv) {
            c = &k;
        }
    }
    if (c == nullptr) {
        return base::Error::New(base::Sprintf("unsupported curve %q", printable(crv)));
    }
    auto x = member(key, "x");
    if (!x.ok()) {
        return x.error();
    }
    auto y = member(key, "y");
    if (!y.ok()) {
        return y.error();
    }
    if (x->size() != c->fieldBytes || y->size() != c->fieldBytes) {
        return base::Error::New("a coordinate does not have the size of the curve");
    }
    std::string point = "\x04" + *x + *y;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    base::Result<net::PKeyPtr> out = base::Error::New("out of memory");
    if (bld != nullptr && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, c->group, 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1) {
        out = fromData("EC", bld);
    }
    OSSL_PARAM_BLD_free(bld);
    if (!out.ok()) {
        return out;
    }
    // fromdata does not promise that the point lies on the curve.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, out->get(), nullptr);
    const bool onCurve = check != nullptr && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!onCurve) {
        return base::Error::New("the point is not on the curve");
    }
    return out;
}

base::Result<net::PKeyPtr> importOkp(const base::json::Node& key) {
    auto crvNode = key.Find("crv");
    std::string crv = crvNode ? crvNode->String() : std::string();
    int type = 0;
    std::size_t size = 0;
    if (crv == "Ed25519") {
        type = EVP_PKEY_ED25519;
        size = 32;
    } else if (crv == "Ed448") {
        type = EVP_PKEY_ED448;
        size = 57;
    } else {
        return base::Error::New(base::Sprintf("unsupported curve %q", printable(crv)));
    }
    auto x = member(key, "x");
    if (!x.ok()) {
        return x.error();
    }
    if (x->size() != size) {
        return base::Error::New("the key does not have the size of the curve");
    }
    EVP_PKEY* pkey =
        EVP_PKEY_new_raw_public_key(type, nullptr, reinterpret_cast<const unsigned char*>(x->data()), x->size());
    if (pkey == nullptr) {
        return base::Error::New("the key is not accepted");
    }
    return net::WrapPKey(pkey);
}

base::Result<Jwk> importKey(const base::json::Node& key) {
    if (!key.IsObject()) {
        return base::Error::New("not an object");
    }
    Jwk out;
    for (const char* name : {"kty", "kid", "alg"}) {
        auto n = key.Find(name);
        if (n && !n->IsString()) {
            return base::Error::New(base::Sprintf("member %q is not a string", name));
        }
    }
    auto text = [&](const char* name) {
        auto n = key.Find(name);
        return n ? n->String() : std::string();
    };
    out.kty = text("kty");
    out.kid = text("kid");
    out.alg = text("alg");
    base::Result<net::PKeyPtr> pk = base::Error::New(base::Sprintf("unsupported key type %q", printable(out.kty)));
    if (out.kty == "RSA") {
        pk = importRsa(key);
    } else if (out.kty == "EC") {
        pk = importEc(key);
    } else if (out.kty == "OKP") {
        pk = importOkp(key);
    }
    if (!pk.ok()) {
        return pk.error();
    }
    out.key = std::move(pk).value();
    return out;
}

base::Error unverifiable(std::string_view why) {
    return base::Error::New("token is unverifiable: " + std::string(why));
}

// Types by their numeric id (a lookup by name costs a provider query on every verification).
bool keyFits(const algorithm& a, EVP_PKEY* key) {
    const int id = EVP_PKEY_get_base_id(key);
    switch (a.family) {
        case algorithm::RS:
            return id == EVP_PKEY_RSA;
        case algorithm::PS:
            return id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS;
        case algorithm::ES: {
            if (id != EVP_PKEY_EC) {
                return false;
            }
            char group[64] = {0};
            std::size_t len = 0;
            return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &len) == 1 &&
                   std::string_view(group, len) == a.group;
        }
        case algorithm::EdDSA:
            return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448;
    }
    return false;
}

}  // namespace

base::Result<JwkSet> ParseJwkSet(std::string_view document) {
    auto doc = base::json::Value::Parse(document);
    if (!doc.ok()) {
        return base::WrapText("failed to parse key set: " + doc.error().Text(), doc.error());
    }
    auto keys = doc->Root().Find("keys");
    if (!keys || !keys->IsArray()) {
        return base::Error::New("failed to parse key set: no \"keys\" list");
    }
    JwkSet set;
    int i = 0;
    for (const auto& k : keys->Elements()) {
        auto key = importKey(k);
        if (!key.ok()) {
            log()->Warnf("Skipping key %d of the key set: %s", i, key.error().Text());
        } else {
            set.keys.push_back(std::move(key).value());
        }
        ++i;
    }
    return set;
}

bool IsSupportedAlgorithm(std::string_view alg) { return findAlgorithm(alg) != nullptr; }

base::Error VerifySignature(std::string_view alg, EVP_PKEY* key, std::string_view signingInput, std::string_view sig) {
    const algorithm* a = findAlgorithm(alg);
    if (a == nullptr) {
        // "none" and HMAC land here: with a public key they could only be forged.
        return unverifiable(base::Sprintf("signing method %q is not accepted", printable(alg)));
    }
    if (key == nullptr || !keyFits(*a, key)) {
        return unverifiable(base::Sprintf("the key does not fit the signing method %s", std::string(alg)));
    }
    std::string der;
    if (a->family == algorithm::ES) {
        if (sig.size() != 2 * a->rsBytes) {
            return base::Error::New("token signature is invalid: ECDSA signature of the wrong length");
        }
        der = net::RawEcdsaToDer(sig);
        if (der.empty()) {
            return base::Error::New("token signature is invalid: ECDSA signature cannot be read");
        }
        sig = der;
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = md != nullptr && EVP_DigestVerifyInit(md, &pctx, digest(a->digest), nullptr, key) == 1;
    if (ok && a->family == algorithm::PS) {
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
    }
    if (!ok) {
        EVP_MD_CTX_free(md);
        return unverifiable("the verifier cannot be set up");
    }
    const int rc = EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                    reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size());
    EVP_MD_CTX_free(md);
    ERR_clear_error();
    if (rc != 1) {
        return base::Error::New("token signature is invalid: verification error");
    }
    return {};
}

}  // namespace kelvane::jwt
