#include "net/testing/certs.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

#include "base/check.h"
#include "base/random.h"

namespace kelvane::testing {

namespace {

// Prints OpenSSL's error queue first, since that says why the step failed.
void check(bool ok, const char* what) {
    if (!ok) {
        ERR_print_errors_fp(stderr);
    }
    KELVANE_CHECK(ok, std::string("test certificates: ") + what);
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

net::X509Ptr makeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool isCA) {
    net::X509Ptr cert = net::WrapX509(X509_new());
    X509* x = cert.get();
    X509_set_version(x, 2);
    unsigned char serial[16];
    check(!base::RandomBytes(serial, sizeof serial), "serial");
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(spec.notBefore.count()));
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(spec.notAfter.count()));
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Kelvane Tests"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    AddExtension(x, signer, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) {
        AddExtension(x, signer, NID_authority_key_identifier, "keyid:always");
    }
    if (isCA) {
        AddExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        AddExtension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        const bool rsa = EVP_PKEY_is_a(key, "RSA") == 1;
        AddExtension(x, signer, NID_key_usage,
                     rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature");
        std::string eku;
        if (spec.serverAuth) {
            eku = "serverAuth";
        }
        if (spec.clientAuth) {
            eku += eku.empty() ? "clientAuth" : ",clientAuth";
        }
        if (!eku.empty()) {
            AddExtension(x, signer, NID_ext_key_usage, eku);
        }
        std::string san;
        for (const auto& d : spec.dnsNames) {
            san += (san.empty() ? "DNS:" : ",DNS:") + d;
        }
        for (const auto& ip : spec.ipAddresses) {
            san += (san.empty() ? "IP:" : ",IP:") + ip;
        }
        if (!san.empty()) {
            AddExtension(x, signer, NID_subject_alt_name, san);
        }
    }
    check(X509_sign(x, issuerKey, EVP_sha256()) > 0, "sign");
    return cert;
}

}  // namespace

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
    X509_EXTENSION_free(ext);
}

net::PKeyPtr GenerateKey(KeyKind kind) {
    EVP_PKEY* k = nullptr;
    switch (kind) {
        case KeyKind::Rsa2048:
            k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
            break;
        case KeyKind::EcdsaP256:
            k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
            break;
        case KeyKind::EcdsaP384:
            k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
            break;
    }
    check(k != nullptr, "key generation");
    return net::WrapPKey(k);
}

std::string ToPEM(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return bioText(bio);
}

std::string PrivateKeyPEM(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio);
}

TestCA::TestCA(std::string name, KeyKind kind) {
    CertSpec spec;
    spec.commonName = std::move(name);
    spec.notAfter = std::chrono::hours(48);
    root_.key = GenerateKey(kind);
    root_.cert = makeCert(spec, root_.key.get(), nullptr, root_.key.get(), true);
}

Issued TestCA::Issue(const CertSpec& spec) const {
    Issued out;
    out.key = GenerateKey(spec.key);
    out.cert = makeCert(spec, out.key.get(), root_.cert.get(), root_.key.get(), false);
    return out;
}

TestCA TestCA::IssueIntermediate(const std::string& name) const {
    CertSpec spec;
    spec.commonName = name;
    spec.notAfter = std::chrono::hours(48);
    Issued ca;
    ca.key = GenerateKey(KeyKind::EcdsaP256);
    ca.cert = makeCert(spec, ca.key.get(), root_.cert.get(), root_.key.get(), true);
    return TestCA(std::move(ca));
}

Issued TestCA::IssueLocalServer(KeyKind kind) const {
    CertSpec spec;
    spec.commonName = "localhost";
    spec.dnsNames = {"localhost"};
    spec.ipAddresses = {"127.0.0.1", "::1"};
    spec.key = kind;
    return Issue(spec);
}

Issued TestCA::IssueClient(const std::string& commonName, KeyKind kind) const {
    CertSpec spec;
    spec.commonName = commonName;
    spec.key = kind;
    spec.serverAuth = false;
    spec.clientAuth = true;
    return Issue(spec);
}

std::shared_ptr<net::CertPool> TestCA::Pool() const {
    auto pool = std::make_shared<net::CertPool>();
    pool->AddCert(root_.cert);
    return pool;
}

net::PKeyPtr LocalSigner::Public() const {
    // Only the public half leaves the "store".
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key_.get(), &der);
    const unsigned char* p = der;
    EVP_PKEY* pub = len > 0 ? d2i_PUBKEY(nullptr, &p, len) : nullptr;
    OPENSSL_free(der);
    return net::WrapPKey(pub);
}

net::SignOptions LocalSigner::LastOptions() const {
    std::lock_guard lock(mu_);
    return last_;
}

base::Result<std::string> LocalSigner::Sign(std::string_view digest, const net::SignOptions& opts) {
    ++calls_;
    {
        std::lock_guard lock(mu_);
        last_ = opts;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr);
    const EVP_MD* md = EVP_get_digestbyname(opts.hash.c_str());
    bool ok =
        ctx != nullptr && md != nullptr && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
    if (ok && EVP_PKEY_is_a(key_.get(), "RSA") == 1) {
        if (opts.padding == net::SignPadding::Pss) {
            ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                 EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, opts.saltLength) == 1 &&
                 EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1;
        } else if (opts.padding == net::SignPadding::Pkcs1) {
            ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
        } else {
            ok = false;
        }
    }
    std::string sig;
    size_t len = 0;
    const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
    if (ok && EVP_PKEY_sign(ctx, nullptr, &len, d, digest.size()) == 1) {
        sig.resize(len);
        ok = EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, d, digest.size()) == 1;
        sig.resize(len);
    } else {
        ok = false;
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        ERR_clear_error();
        return base::Error::New("local signer: signing failed");
    }
    if (rawEcdsa_ && EVP_PKEY_is_a(key_.get(), "EC") == 1) {
        const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
        ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
        const int n = (EVP_PKEY_get_bits(key_.get()) + 7) / 8;
        std::string raw(static_cast<std::size_t>(2 * n), '\0');
        BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), n);
        BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + n, n);
        ECDSA_SIG_free(es);
        return raw;
    }
    return sig;
}

}  // namespace kelvane::testing
