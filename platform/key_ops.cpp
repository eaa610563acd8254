#include "platform/key_ops.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/ascii.h"

namespace kelvane::platform {

namespace {

std::vector<std::uint8_t> utf16Bytes(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (char16_t c : ToUTF16(text).value_or(u"")) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// A big number as exactly n big-endian bytes (n = 0: its minimal length).
std::string bnBytes(const BIGNUM* bn, int n = 0) {
    if (n == 0) {
        n = BN_num_bytes(bn);
    }
    std::string out(static_cast<std::size_t>(n), '\0');
    if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), n) != n) {
        return {};
    }
    return out;
}

std::string curveName(EVP_PKEY* k) {
    char group[64] = {0};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
        return {};
    }
    return group;
}

const EVP_MD* mdByAlgId(const std::u16string& alg) {
    const std::string a = FromUTF16(alg);
    if (a == "SHA1") {
        return EVP_sha1();
    }
    if (a == "SHA256") {
        return EVP_sha256();
    }
    if (a == "SHA384") {
        return EVP_sha384();
    }
    if (a == "SHA512") {
        return EVP_sha512();
    }
    return nullptr;
}

std::string sha1(std::string_view data) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// The subject key identifier: the extension, else the SHA-1 of the public key bits.
std::string keyIdentifier(X509* x) {
    if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x); ski != nullptr) {
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                           static_cast<std::size_t>(ASN1_STRING_length(ski)));
    }
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
    if (bits == nullptr) {
        return {};
    }
    return sha1(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)),
                                 static_cast<std::size_t>(ASN1_STRING_length(bits))));
}

// The name's attribute values in encoded order, joined by ", " (the simple name form).
std::string simpleName(const X509_NAME* name) {
    std::string out;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, v);
        if (n < 0) {
            continue;
        }
        if (!out.empty()) {
            out += ", ";
        }
        out.append(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
        OPENSSL_free(utf8);
    }
    return out;
}

std::shared_ptr<X509> parseDER(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ERR_clear_error();
    return std::shared_ptr<X509>(x, X509_free);
}

}  // namespace

std::vector<std::uint8_t> PropertyTextBytes(std::string_view text) { return utf16Bytes(text); }

std::vector<std::uint8_t> PropertyUint32Bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

std::vector<std::uint8_t> PropertyUint64Bytes(std::uint64_t v) {
    std::vector<std::uint8_t> out;
    out.reserve(8);
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return out;
}

SizedStatus CopyPropertyOut(const std::vector<std::uint8_t>& value, std::uint8_t* out, std::uint32_t outSize) {
    const auto size = static_cast<std::uint32_t>(value.size());
    if (out == nullptr) {
        return {kStatusSuccess, size};
    }
    if (outSize < size) {
        return {kNteBufferTooSmall, size};
    }
    std::memcpy(out, value.data(), value.size());
    return {kStatusSuccess, size};
}

std::string CurveNameOf(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "EC") != 1) {
        return {};
    }
    const std::string c = curveName(key);
    if (c == "prime256v1" || c == "P-256") {
        return "nistP256";
    }
    if (c == "secp384r1" || c == "P-384") {
        return "nistP384";
    }
    if (c == "secp521r1" || c == "P-521") {
        return "nistP521";
    }
    return {};
}

std::optional<std::vector<std::uint8_t>> PublicKeyBlob(EVP_PKEY* key, const std::string& blobType) {
    EVP_PKEY* pk = key;
    const std::string& type = blobType;
    std::vector<std::uint8_t> blob;
    auto append = [&blob](std::string_view bytes) { blob.insert(blob.end(), bytes.begin(), bytes.end()); };
    auto append32 = [&blob](std::uint32_t v) {
        const auto b = PropertyUint32Bytes(v);
        blob.insert(blob.end(), b.begin(), b.end());
    };
    if (type == "RSAPUBLICBLOB" && EVP_PKEY_is_a(pk, "RSA") == 1) {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        if (EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
            EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
            BN_free(n);
            BN_free(e);
            return std::nullopt;
        }
        const std::string nb = bnBytes(n);
        const std::string eb = bnBytes(e);
        BN_free(n);
        BN_free(e);
        append32(kRsaPublicMagic);
        append32(static_cast<std::uint32_t>(EVP_PKEY_get_bits(pk)));
        append32(static_cast<std::uint32_t>(eb.size()));
        append32(static_cast<std::uint32_t>(nb.size()));
        append32(0);
        append32(0);
        append(eb);
        append(nb);
        return blob;
    }
    if (type == "ECCPUBLICBLOB" && EVP_PKEY_is_a(pk, "EC") == 1) {
        const std::string c = curveName(pk);
        std::uint32_t magic = 0;
        int fieldBytes = 0;
        if (c == "prime256v1" || c == "P-256") {
            magic = kEcdsaP256PublicMagic;
            fieldBytes = 32;
        } else if (c == "secp384r1" || c == "P-384") {
            magic = kEcdsaP384PublicMagic;
            fieldBytes = 48;
        } else if (c == "secp521r1" || c == "P-521") {
            magic = kEcdsaP521PublicMagic;
            fieldBytes = 66;
        } else {
            return std::nullopt;
        }
        BIGNUM* x = nullptr;
        BIGNUM* y = nullptr;
        if (EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
            EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
            BN_free(x);
            BN_free(y);
            return std::nullopt;
        }
        append32(magic);
        append32(static_cast<std::uint32_t>(fieldBytes));
        append(bnBytes(x, fieldBytes));
        append(bnBytes(y, fieldBytes));
        BN_free(x);
        BN_free(y);
        return blob;
    }
    return std::nullopt;
}

SizedStatus SignHashWithKey(EVP_PKEY* key, const ProviderRules& rules, const SignPadding* padding,
                            const std::uint8_t* digest, std::uint32_t digestSize, std::uint8_t* out,
                            std::uint32_t outSize, std::uint32_t flags) {
    if (digest == nullptr || digestSize == 0) {
        return {kNteInvalidParameter, 0};
    }
    EVP_PKEY* pk = key;
    const bool rsa = EVP_PKEY_is_a(pk, "RSA") == 1;
    const auto maxSize = static_cast<std::uint32_t>(EVP_PKEY_get_size(pk));
    int rsaPad = 0;
    const EVP_MD* md = nullptr;
    int salt = 0;
    std::uint32_t sigSize = maxSize;
    if (rsa) {
        const std::uint32_t allowed =
            kBcryptPadPkcs1 | kBcryptPadPss | (rules.platform ? kNcryptTpmPadPssIgnoreSalt : 0);
        const std::uint32_t pad = flags & (kBcryptPadPkcs1 | kBcryptPadPss);
        if ((flags & ~allowed) != 0 || (pad != kBcryptPadPkcs1 && pad != kBcryptPadPss) ||
            ((flags & kNcryptTpmPadPssIgnoreSalt) != 0 && pad != kBcryptPadPss)) {
            return {kNteBadFlags, 0};
        }
        const SignPadding::Kind want = pad == kBcryptPadPss ? SignPadding::Kind::Pss : SignPadding::Kind::Pkcs1;
        if (padding == nullptr || padding->kind != want) {
            return {kNteInvalidParameter, 0};
        }
        md = mdByAlgId(padding->algId);
        if (md == nullptr || static_cast<std::uint32_t>(EVP_MD_get_size(md)) != digestSize) {
            return {kNteInvalidParameter, 0};
        }
        if (want == SignPadding::Kind::Pss) {
            rsaPad = RSA_PKCS1_PSS_PADDING;
            const int hlen = EVP_MD_get_size(md);
            const int maxSalt = (EVP_PKEY_get_bits(pk) - 1 + 7) / 8 - hlen - 2;
            salt = static_cast<int>(std::min<std::uint32_t>(padding->saltLength, 0x7FFFFFFF));
            if (rules.platform) {
                // A TPM signs PSS with SHA-256 only, with its own salt length; without the flag that tells it
                // to ignore the requested length, the request has to name exactly that length.
                if (EVP_MD_get_type(md) != NID_sha256) {
                    return {kNteNotSupported, 0};
                }
                const std::uint32_t mode = rules.pssSaltSize;
                const int own = mode == kTpmPssSaltSizeHashSize ? hlen : maxSalt;
                if ((flags & kNcryptTpmPadPssIgnoreSalt) == 0 && salt != own) {
                    return {kNteInvalidParameter, 0};
                }
                salt = own;
            }
            if (salt > maxSalt) {
                return {kNteInvalidParameter, 0};
            }
        } else {
            rsaPad = RSA_PKCS1_PADDING;
        }
    } else {
        if (padding != nullptr || flags != 0) {
            return {kNteBadFlags, 0};
        }
        sigSize = static_cast<std::uint32_t>(2 * ((EVP_PKEY_get_bits(pk) + 7) / 8));
    }
    if (out == nullptr) {
        return {kStatusSuccess, sigSize};
    }
    if (outSize < sigSize) {
        return {kNteBufferTooSmall, sigSize};
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk, nullptr);
    bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1;
    if (ok && rsa) {
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, rsaPad) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
             (rsaPad != RSA_PKCS1_PSS_PADDING ||
              (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1));
    }
    std::string sig(maxSize + 16, '\0');
    std::size_t len = sig.size();
    ok = ok && EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, digest, digestSize) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        ERR_clear_error();
        return {kNteInvalidParameter, 0};
    }
    sig.resize(len);
    if (rsa) {
        std::copy(sig.begin(), sig.end(), out);
        return {kStatusSuccess, static_cast<std::uint32_t>(sig.size())};
    }
    // The provider's ECDSA form: r then s, each as wide as the field.
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    if (es == nullptr) {
        ERR_clear_error();
        return {kNteInvalidParameter, 0};
    }
    const int half = static_cast<int>(sigSize / 2);
    const bool packed = BN_bn2binpad(ECDSA_SIG_get0_r(es), out, half) == half &&
                        BN_bn2binpad(ECDSA_SIG_get0_s(es), out + half, half) == half;
    ECDSA_SIG_free(es);
    if (!packed) {
        return {kNteInvalidParameter, 0};
    }
    return {kStatusSuccess, sigSize};
}

std::uint8_t KeyUsageByte(std::string_view der) {
    auto x = parseDER(der);
    if (!x || (X509_get_extension_flags(x.get()) & EXFLAG_KUSAGE) == 0) {
        return 0;
    }
    return static_cast<std::uint8_t>(X509_get_key_usage(x.get()) & 0xFF);
}

bool CertificateMatches(std::string_view der, std::uint32_t findType, const FindParam& param) {
    switch (findType) {
        case kCertFindAny:
            return true;
        case kCertFindSHA1Hash:
            return sha1(der) == param.blob;
        default:
            break;
    }
    auto x = parseDER(der);
    if (!x) {
        return false;
    }
    if (findType == kCertFindKeyIdentifier) {
        return keyIdentifier(x.get()) == param.blob;
    }
    if (findType == kCertFindIssuerStr) {
        return base::ContainsFold(simpleName(X509_get_issuer_name(x.get())), FromUTF16(param.text));
    }
    return false;
}

std::string SHA1Hash(std::string_view data) { return sha1(data); }

}  // namespace kelvane::platform
