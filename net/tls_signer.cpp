// An in-process OpenSSL provider for keys that sign through a `Signer`. Its key management imports only the
// public key and refuses export; its signature operations hash the message with the default provider and
// hand the digest, hash name, padding and salt length to the signer. It lives in a library context of its own
// in which the default provider is preferred for everything else, so that only keys made here reach it.

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "net/tls_config.h"
#include "net/tls_internal.h"

namespace kelvane::net {

namespace {

constexpr const char* kProviderName = "kelvane-signer";
constexpr const char* kProps = "provider=kelvane-signer";
constexpr const char* kDefaultProps = "provider=default";
// The parameter that carries a `KeySource*` into the key management's import.
constexpr const char* kSourceParam = "kelvane-signer-source";

std::atomic<OSSL_LIB_CTX*> gLibCtx{nullptr};
thread_local std::string tSignerError;

struct KeySource {
    PKeyPtr pub;
    std::shared_ptr<Signer> signer;
};

// Key data of this provider: the public key as a default-provider key, and the signer (none for a key
// imported from elsewhere, which happens when OpenSSL compares a certificate's key with ours).
struct KeyData {
    PKeyPtr pub;
    std::shared_ptr<Signer> signer;
};

OSSL_LIB_CTX* libctx() { return gLibCtx.load(); }

// ---- key management

void* kmNew(void*) { return new (std::nothrow) KeyData(); }
void kmFree(void* kd) { delete static_cast<KeyData*>(kd); }

int kmHas(const void* kd, int selection) {
    const auto* k = static_cast<const KeyData*>(kd);
    if (k == nullptr) {
        return 0;
    }
    int ok = 1;
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 || (selection & OSSL_KEYMGMT_SELECT_ALL_PARAMETERS) != 0) {
        ok = ok && k->pub != nullptr;
    }
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
        ok = ok && k->signer != nullptr;
    }
    return ok;
}

int kmMatch(const void* a, const void* b, int selection) {
    const auto* k1 = static_cast<const KeyData*>(a);
    const auto* k2 = static_cast<const KeyData*>(b);
    if (k1 == nullptr || k2 == nullptr || !k1->pub || !k2->pub) {
        return 0;
    }
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0) {
        return EVP_PKEY_eq(k1->pub.get(), k2->pub.get()) == 1 ? 1 : 0;
    }
    if ((selection & OSSL_KEYMGMT_SELECT_ALL_PARAMETERS) != 0) {
        return EVP_PKEY_parameters_eq(k1->pub.get(), k2->pub.get()) == 1 ? 1 : 0;
    }
    return 1;
}

int importAs(void* kd, int selection, const OSSL_PARAM params[], const char* type) {
    auto* k = static_cast<KeyData*>(kd);
    if (k == nullptr || k->pub) {
        return 0;  // keys are immutable
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, kSourceParam); p != nullptr) {
        const void* ptr = nullptr;
        if (OSSL_PARAM_get_octet_ptr(p, &ptr, nullptr) != 1 || ptr == nullptr) {
            return 0;
        }
        const auto* src = static_cast<const KeySource*>(ptr);
        k->pub = src->pub;
        k->signer = src->signer;
        return 1;
    }
    // A public key handed over by another provider: keep it as a default-provider key.
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) {
        return 0;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(libctx(), type, kDefaultProps);
    EVP_PKEY* pkey = nullptr;
    const int sel = selection & ~OSSL_KEYMGMT_SELECT_PRIVATE_KEY;
    const bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &pkey, sel, const_cast<OSSL_PARAM*>(params)) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_free(pkey);
        return 0;
    }
    k->pub = WrapPKey(pkey);
    return 1;
}

int kmImportRsa(void* kd, int selection, const OSSL_PARAM params[]) { return importAs(kd, selection, params, "RSA"); }
int kmImportEc(void* kd, int selection, const OSSL_PARAM params[]) { return importAs(kd, selection, params, "EC"); }

const OSSL_PARAM* kmImportTypes(int) {
    static const OSSL_PARAM types[] = {OSSL_PARAM_END};
    return types;
}

int kmGetParams(void* kd, OSSL_PARAM params[]) {
    auto* k = static_cast<KeyData*>(kd);
    if (k == nullptr || !k->pub) {
        return 0;
    }
    return EVP_PKEY_get_params(k->pub.get(), params);
}

const OSSL_PARAM* kmGettableParams(void*) {
    static const OSSL_PARAM gettable[] = {
        OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_END,
    };
    return gettable;
}

const char* kmRsaOpName(int) { return "RSA"; }
const char* kmEcOpName(int op) { return op == OSSL_OP_SIGNATURE ? "ECDSA" : "EC"; }

using Fn = void (*)();
template <typename F>
Fn fn(F f) {
    return reinterpret_cast<Fn>(f);
}

const OSSL_DISPATCH kRsaKeymgmt[] = {
    {OSSL_FUNC_KEYMGMT_NEW, fn(kmNew)},
    {OSSL_FUNC_KEYMGMT_FREE, fn(kmFree)},
    {OSSL_FUNC_KEYMGMT_HAS, fn(kmHas)},
    {OSSL_FUNC_KEYMGMT_MATCH, fn(kmMatch)},
    {OSSL_FUNC_KEYMGMT_IMPORT, fn(kmImportRsa)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, fn(kmImportTypes)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(kmGetParams)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(kmGettableParams)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, fn(kmRsaOpName)},
    {0, nullptr},
};

const OSSL_DISPATCH kEcKeymgmt[] = {
    {OSSL_FUNC_KEYMGMT_NEW, fn(kmNew)},
    {OSSL_FUNC_KEYMGMT_FREE, fn(kmFree)},
    {OSSL_FUNC_KEYMGMT_HAS, fn(kmHas)},
    {OSSL_FUNC_KEYMGMT_MATCH, fn(kmMatch)},
    {OSSL_FUNC_KEYMGMT_IMPORT, fn(kmImportEc)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, fn(kmImportTypes)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(kmGetParams)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(kmGettableParams)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, fn(kmEcOpName)},
    {0, nullptr},
};

// ---- signature

struct SigCtx {
    PKeyPtr pub;
    std::shared_ptr<Signer> signer;
    bool rsa = false;
    int padding = RSA_PKCS1_PADDING;
    int saltLen = RSA_PSS_SALTLEN_AUTO;
    std::string hash;  // normalised ("SHA256"); empty until known
    EVP_MD_CTX* md = nullptr;

    ~SigCtx() { EVP_MD_CTX_free(md); }
};

// "SHA2-256", "sha256", "SHA256" -> "SHA256".
std::string normaliseHash(const char* name) {
    if (name == nullptr || *name == '\0') {
        return {};
    }
    EVP_MD* md = EVP_MD_fetch(libctx(), name, kDefaultProps);
    if (md == nullptr) {
        return {};
    }
    static const char* const kKnown[] = {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512", "MD5-SHA1"};
    std::string out;
    for (const char* k : kKnown) {
        if (EVP_MD_is_a(md, k) == 1) {
            out = k;
            break;
        }
    }
    EVP_MD_free(md);
    return out;
}

int setSaltFromString(SigCtx* c, const char* s) {
    if (std::strcmp(s, "digest") == 0) {
        c->saltLen = RSA_PSS_SALTLEN_DIGEST;
    } else if (std::strcmp(s, "max") == 0) {
        c->saltLen = RSA_PSS_SALTLEN_MAX;
    } else if (std::strcmp(s, "auto") == 0) {
        c->saltLen = RSA_PSS_SALTLEN_AUTO;
    } else {
        char* end = nullptr;
        const long v = std::strtol(s, &end, 10);
        if (end == s || *end != '\0' || v < 0) {
            return 0;
        }
        c->saltLen = static_cast<int>(v);
    }
    return 1;
}

int sigSetCtxParams(void* ctx, const OSSL_PARAM params[]) {
    auto* c = static_cast<SigCtx*>(ctx);
    if (params == nullptr) {
        return 1;
    }
    // The TLS layer sets these through the control translation, which may deliver integers or names.
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE); p != nullptr) {
        if (p->data_type == OSSL_PARAM_UTF8_STRING) {
            const auto* s = static_cast<const char*>(p->data);
            if (std::strcmp(s, OSSL_PKEY_RSA_PAD_MODE_PKCSV15) == 0) {
                c->padding = RSA_PKCS1_PADDING;
            } else if (std::strcmp(s, OSSL_PKEY_RSA_PAD_MODE_PSS) == 0) {
                c->padding = RSA_PKCS1_PSS_PADDING;
            } else {
                return 0;
            }
        } else if (int v = 0; OSSL_PARAM_get_int(p, &v) == 1) {
            if (v != RSA_PKCS1_PADDING && v != RSA_PKCS1_PSS_PADDING) {
                return 0;
            }
            c->padding = v;
        } else {
            return 0;
        }
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN); p != nullptr) {
        if (p->data_type == OSSL_PARAM_UTF8_STRING) {
            if (setSaltFromString(c, static_cast<const char*>(p->data)) != 1) {
                return 0;
            }
        } else if (int v = 0; OSSL_PARAM_get_int(p, &v) == 1) {
            c->saltLen = v;
        } else {
            return 0;
        }
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST); p != nullptr) {
        const char* name = nullptr;
        if (OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1) {
            return 0;
        }
        c->hash = normaliseHash(name);
        if (c->hash.empty()) {
            return 0;
        }
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_MGF1_DIGEST); p != nullptr) {
        const char* name = nullptr;
        // The signer applies MGF1 with the signature's own hash; anything else cannot be honoured.
        if (OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1 || (!c->hash.empty() && normaliseHash(name) != c->hash)) {
            return 0;
        }
    }
    return 1;
}

const OSSL_PARAM* sigSettableCtxParams(void*, void*) {
    static const OSSL_PARAM settable[] = {
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0),
        OSSL_PARAM_END,
    };
    return settable;
}

int sigGetCtxParams(void*, OSSL_PARAM[]) { return 1; }
const OSSL_PARAM* sigGettableCtxParams(void*, void*) {
    static const OSSL_PARAM gettable[] = {OSSL_PARAM_END};
    return gettable;
}

void* sigNewCtx(void*, const char*) { return new (std::nothrow) SigCtx(); }
void sigFreeCtx(void* ctx) { delete static_cast<SigCtx*>(ctx); }

void* sigDupCtx(void* ctx) {
    const auto* c = static_cast<const SigCtx*>(ctx);
    auto* d = new (std::nothrow) SigCtx();
    if (d == nullptr) {
        return nullptr;
    }
    d->pub = c->pub;
    d->signer = c->signer;
    d->rsa = c->rsa;
    d->padding = c->padding;
    d->saltLen = c->saltLen;
    d->hash = c->hash;
    if (c->md != nullptr) {
        d->md = EVP_MD_CTX_new();
        if (d->md == nullptr || EVP_MD_CTX_copy_ex(d->md, c->md) != 1) {
            delete d;
            return nullptr;
        }
    }
    return d;
}

int bindKey(SigCtx* c, void* provkey, const OSSL_PARAM params[]) {
    const auto* k = static_cast<const KeyData*>(provkey);
    if (k == nullptr || !k->pub || !k->signer) {
        return 0;
    }
    c->pub = k->pub;
    c->signer = k->signer;
    c->rsa = EVP_PKEY_is_a(k->pub.get(), "RSA") == 1;
    c->padding = c->rsa ? RSA_PKCS1_PADDING : 0;
    return sigSetCtxParams(c, params);
}

int sigSignInit(void* ctx, void* provkey, const OSSL_PARAM params[]) {
    return bindKey(static_cast<SigCtx*>(ctx), provkey, params);
}

int sigDigestSignInit(void* ctx, const char* mdname, void* provkey, const OSSL_PARAM params[]) {
    auto* c = static_cast<SigCtx*>(ctx);
    if (bindKey(c, provkey, params) != 1) {
        return 0;
    }
    c->hash = normaliseHash(mdname != nullptr && *mdname != '\0' ? mdname : "SHA256");
    if (c->hash.empty() || c->hash == "MD5-SHA1") {
        return 0;
    }
    EVP_MD* md = EVP_MD_fetch(libctx(), c->hash.c_str(), kDefaultProps);
    EVP_MD_CTX_free(c->md);
    c->md = EVP_MD_CTX_new();
    const bool ok = md != nullptr && c->md != nullptr && EVP_DigestInit_ex2(c->md, md, nullptr) == 1;
    EVP_MD_free(md);
    return ok ? 1 : 0;
}

int sigDigestSignUpdate(void* ctx, const unsigned char* data, size_t len) {
    auto* c = static_cast<SigCtx*>(ctx);
    return c->md != nullptr && EVP_DigestUpdate(c->md, data, len) == 1 ? 1 : 0;
}

// Whether sig is exactly one DER ECDSA signature. A first byte of 0x30 alone does not tell: r‖s begins with it
// whenever r does.
bool isCompleteDerSignature(const std::string& sig) {
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    const bool whole = es != nullptr && p == reinterpret_cast<const unsigned char*>(sig.data()) + sig.size();
    ECDSA_SIG_free(es);
    ERR_clear_error();
    return whole;
}

int signDigest(SigCtx* c, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* dgst, size_t dlen) {
    const auto maxSize = static_cast<size_t>(EVP_PKEY_get_size(c->pub.get()));
    if (sig == nullptr) {
        *siglen = maxSize;
        return 1;
    }
    SignOptions opts;
    opts.hash = c->hash;
    if (c->rsa) {
        opts.padding = c->padding == RSA_PKCS1_PSS_PADDING ? SignPadding::Pss : SignPadding::Pkcs1;
        if (opts.padding == SignPadding::Pss) {
            const int hlen = static_cast<int>(dlen);
            const int emLen = (EVP_PKEY_get_bits(c->pub.get()) - 1 + 7) / 8;
            const int maxSalt = emLen - hlen - 2;
            int salt = c->saltLen;
            if (salt == RSA_PSS_SALTLEN_DIGEST) {
                salt = hlen;
            } else if (salt == RSA_PSS_SALTLEN_MAX || salt == RSA_PSS_SALTLEN_AUTO) {
                salt = maxSalt;
            }
            if (salt < 0 || salt > maxSalt) {
                tSignerError = "invalid PSS salt length";
                return 0;
            }
            opts.saltLength = salt;
        }
    }
    if (opts.hash.empty()) {
        // A pre-hashed sign without a named digest: infer it from the length.
        switch (dlen) {
            case 20:
                opts.hash = "SHA1";
                break;
            case 28:
                opts.hash = "SHA224";
                break;
            case 32:
                opts.hash = "SHA256";
                break;
            case 48:
                opts.hash = "SHA384";
                break;
            case 64:
                opts.hash = "SHA512";
                break;
            default:
                tSignerError = "digest of unknown length";
                return 0;
        }
    }
    base::Result<std::string> res = base::Error::New("signer failed");
    try {
        res = c->signer->Sign(std::string_view(reinterpret_cast<const char*>(dgst), dlen), opts);
    } catch (const std::exception& e) {
        res = base::Error::New(std::string("signer threw: ") + e.what());
    } catch (...) {
        res = base::Error::New("signer threw");
    }
    if (!res) {
        tSignerError = res.error().Text();
        return 0;
    }
    std::string out = std::move(res).value();
    if (!c->rsa && !out.empty() && !isCompleteDerSignature(out)) {
        const auto fieldBytes = static_cast<size_t>((EVP_PKEY_get_bits(c->pub.get()) + 7) / 8);
        if (out.size() != 2 * fieldBytes) {
            tSignerError = "ECDSA signature is neither DER nor r||s of the key's size";
            return 0;
        }
        out = RawEcdsaToDer(out);
    }
    if (out.empty() || out.size() > sigsize || out.size() > maxSize) {
        tSignerError = "signature has a wrong size";
        return 0;
    }
    std::copy(out.begin(), out.end(), sig);
    *siglen = out.size();
    return 1;
}

int sigSign(void* ctx, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs, size_t tbslen) {
    return signDigest(static_cast<SigCtx*>(ctx), sig, siglen, sigsize, tbs, tbslen);
}

int sigDigestSignFinal(void* ctx, unsigned char* sig, size_t* siglen, size_t sigsize) {
    auto* c = static_cast<SigCtx*>(ctx);
    if (sig == nullptr) {
        *siglen = static_cast<size_t>(EVP_PKEY_get_size(c->pub.get()));
        return 1;
    }
    unsigned char dgst[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (c->md == nullptr || EVP_DigestFinal_ex(c->md, dgst, &dlen) != 1) {
        return 0;
    }
    return signDigest(c, sig, siglen, sigsize, dgst, dlen);
}

int sigDigestSign(void* ctx, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs,
                  size_t tbslen) {
    auto* c = static_cast<SigCtx*>(ctx);
    if (sig == nullptr) {
        *siglen = static_cast<size_t>(EVP_PKEY_get_size(c->pub.get()));
        return 1;
    }
    if (sigDigestSignUpdate(ctx, tbs, tbslen) != 1) {
        return 0;
    }
    return sigDigestSignFinal(ctx, sig, siglen, sigsize);
}

const OSSL_DISPATCH kSignature[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, fn(sigNewCtx)},
    {OSSL_FUNC_SIGNATURE_FREECTX, fn(sigFreeCtx)},
    {OSSL_FUNC_SIGNATURE_DUPCTX, fn(sigDupCtx)},
    {OSSL_FUNC_SIGNATURE_SIGN_INIT, fn(sigSignInit)},
    {OSSL_FUNC_SIGNATURE_SIGN, fn(sigSign)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, fn(sigDigestSignInit)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, fn(sigDigestSignUpdate)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, fn(sigDigestSignFinal)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN, fn(sigDigestSign)},
    {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, fn(sigSetCtxParams)},
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, fn(sigSettableCtxParams)},
    {OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, fn(sigGetCtxParams)},
    {OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, fn(sigGettableCtxParams)},
    {0, nullptr},
};

// ---- provider

const OSSL_ALGORITHM kKeymgmts[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", kProps, kRsaKeymgmt, "signer-backed RSA keys"},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", kProps, kEcKeymgmt, "signer-backed EC keys"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM kSignatures[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", kProps, kSignature, "signer RSA signatures"},
    {"ECDSA", kProps, kSignature, "signer ECDSA signatures"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* provQuery(void*, int op, int* noStore) {
    *noStore = 0;
    switch (op) {
        case OSSL_OP_KEYMGMT:
            return kKeymgmts;
        case OSSL_OP_SIGNATURE:
            return kSignatures;
        default:
            return nullptr;
    }
}

const OSSL_DISPATCH kProvider[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, fn(provQuery)},
    {0, nullptr},
};

int provInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
    *out = kProvider;
    *provctx = nullptr;
    return 1;
}

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "kelvane net: cannot set up the TLS library context: %s\n", what);
    std::abort();
}

OSSL_LIB_CTX* makeLibCtx() {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) {
        fatal("OSSL_LIB_CTX_new");
    }
    gLibCtx.store(ctx);
    if (OSSL_PROVIDER_load(ctx, "default") == nullptr) {
        fatal("default provider");
    }
    if (OSSL_PROVIDER_add_builtin(ctx, kProviderName, provInit) != 1 ||
        OSSL_PROVIDER_load(ctx, kProviderName) == nullptr) {
        fatal("signer provider");
    }
    // Everything that is not explicitly asked of the signer provider comes from the default provider; a
    // signer-backed key still reaches its own signature code, since OpenSSL falls back to the key's provider.
    if (EVP_set_default_properties(ctx, "?provider=default") != 1) {
        fatal("default properties");
    }
    return ctx;
}

}  // namespace

namespace detail {

OSSL_LIB_CTX* TlsLibCtx() {
    static OSSL_LIB_CTX* ctx = makeLibCtx();
    return ctx;
}

std::string TakeSignerError() {
    std::string s = std::move(tSignerError);
    tSignerError.clear();
    return s;
}

}  // namespace detail

base::Result<PKeyPtr> NewSignerKey(std::shared_ptr<Signer> signer) {
    if (!signer) {
        return base::Error::New("signer key: no signer");
    }
    PKeyPtr pub = signer->Public();
    if (!pub) {
        return base::Error::New("signer key: the signer has no public key");
    }
    const char* type = nullptr;
    if (EVP_PKEY_is_a(pub.get(), "RSA") == 1) {
        type = "RSA";
    } else if (EVP_PKEY_is_a(pub.get(), "EC") == 1) {
        type = "EC";
    } else {
        return base::Error::New("signer key: only RSA and EC keys are supported");
    }
    OSSL_LIB_CTX* ctx = detail::TlsLibCtx();
    KeySource src{pub, std::move(signer)};
    // The parameter carries the pointer itself; the import copies what it points to.
    void* srcPtr = &src;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_ptr(kSourceParam, &srcPtr, sizeof(KeySource)),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(ctx, type, kProps);
    EVP_PKEY* pkey = nullptr;
    const bool ok = pctx != nullptr && EVP_PKEY_fromdata_init(pctx) == 1 &&
                    EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1;
    EVP_PKEY_CTX_free(pctx);
    if (!ok) {
        EVP_PKEY_free(pkey);
        ERR_clear_error();
        return base::Error::New("signer key: the key could not be created");
    }
    return WrapPKey(pkey);
}

std::string RawEcdsaToDer(std::string_view raw) {
    const auto half = static_cast<int>(raw.size() / 2);
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(p, half, nullptr);
    BIGNUM* s = BN_bin2bn(p + half, half, nullptr);
    if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return {};
    }
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig, &der);
    std::string out;
    if (len > 0) {
        out.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    }
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

}  // namespace kelvane::net
