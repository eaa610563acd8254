#include "certtostore/testing/material.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "net/testing/certs.h"

namespace kelvane::certtostore::testing {

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "test material: %s\n", what);
    std::abort();
}

const EVP_MD* mdOf(const std::string& hash) {
    return hash == "SHA1"     ? EVP_sha1()
           : hash == "SHA384" ? EVP_sha384()
           : hash == "SHA512" ? EVP_sha512()
                              : EVP_sha256();
}

}  // namespace

net::PKeyPtr MakeKey(const std::string& kind) {
    EVP_PKEY* k = nullptr;
    if (kind.rfind("rsa", 0) == 0) {
        k = EVP_RSA_gen(static_cast<unsigned>(std::atoi(kind.c_str() + 3)));
    } else if (kind == "p256") {
        k = EVP_EC_gen("P-256");
    } else if (kind == "p384") {
        k = EVP_EC_gen("P-384");
    } else if (kind == "p521") {
        k = EVP_EC_gen("P-521");
    }
    if (k == nullptr) {
        fail("key generation");
    }
    return net::WrapPKey(k);
}

std::string Made::DER() const { return net::CertificateDER(cert.get()); }

std::string Made::PEM() const { return kelvane::testing::ToPEM(cert.get()); }

std::string Made::KeyPEM() const { return kelvane::testing::PrivateKeyPEM(key.get()); }

std::string Made::SHA1Hex() const {
    unsigned char md[20];
    const std::string d = DER();
    SHA1(reinterpret_cast<const unsigned char*>(d.data()), d.size(), md);
    return base::HexEncode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

std::string Made::KeyIDHex() const {
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.get());
    if (ski == nullptr) {
        return {};
    }
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                                            static_cast<std::size_t>(ASN1_STRING_length(ski))));
}

Made MakeCert(const CertOpts& opts, const Made* issuer) {
    static long serial = 1000;
    Made m;
    m.key = MakeKey(opts.keyKind);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(opts.notBefore.count()));
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(opts.notAfter.count()));
    X509_set_pubkey(x, m.key.get());
    X509_NAME* name = X509_get_subject_name(x);
    for (const auto& [attr, value] : opts.subject) {
        X509_NAME_add_entry_by_txt(name, attr.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    }
    X509* signer = issuer != nullptr ? issuer->cert.get() : x;
    EVP_PKEY* signKey = issuer != nullptr ? issuer->key.get() : m.key.get();
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    kelvane::testing::AddExtension(x, signer, NID_subject_key_identifier, "hash");
    kelvane::testing::AddExtension(x, signer, NID_basic_constraints,
                                   opts.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (!opts.keyUsage.empty()) {
        kelvane::testing::AddExtension(x, signer, NID_key_usage, opts.keyUsage);
    }
    if (!opts.ca) {
        kelvane::testing::AddExtension(x, signer, NID_ext_key_usage, "clientAuth,serverAuth");
    }
    if (X509_sign(x, signKey, EVP_sha256()) <= 0) {
        fail("sign");
    }
    m.cert = net::WrapX509(x);
    return m;
}

Made MakeCA(const std::string& commonName, const Made* issuer) {
    CertOpts o;
    o.subject = {{"CN", commonName}};
    o.keyUsage = "critical,keyCertSign,cRLSign,digitalSignature";
    o.ca = true;
    return MakeCert(o, issuer);
}

std::string Digest(const std::string& hash, const std::string& data) {
    const EVP_MD* md = mdOf(hash);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

bool VerifyDigest(EVP_PKEY* pub, const std::string& hash, bool pss, const std::string& digest, const std::string& sig) {
    const EVP_MD* md = mdOf(hash);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1;
    if (ok && EVP_PKEY_is_a(pub, "RSA") == 1) {
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
             (!pss || EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_AUTO) == 1);
    } else if (ok) {
        ok = EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
    }
    ok = ok && EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

}  // namespace kelvane::certtostore::testing
