#include "certtostore/certtostore.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <ctime>

#include "base/encoding.h"
#include "base/sprintf.h"

namespace kelvane::certtostore {

namespace {

platform::CryptoPtr orCurrent(platform::CryptoPtr crypto) {
    return crypto ? std::move(crypto) : platform::CurrentCrypto();
}

base::Result<platform::Handle> openProvider(platform::Crypto& crypto, const std::string& provider) {
    auto name = platform::ToUTF16(provider);
    platform::Handle h = 0;
    const platform::Status st = name ? crypto.NCryptOpenStorageProvider(&h, *name, 0) : platform::kNteInvalidParameter;
    if (st != 0) {
        return base::Errorf("NCryptOpenStorageProvider returned %X: %v", st, platform::StatusError(st));
    }
    return h;
}

void freeProvider(platform::Crypto& crypto, platform::Handle prov, std::vector<base::Error>& errors) {
    if (platform::Status st = crypto.NCryptFreeObject(prov); st != 0) {
        errors.push_back(base::Errorf("NCryptFreeObject returned %X: %v", st, platform::StatusError(st)));
    }
}

CloseResult closeResult(std::vector<base::Error> errors) {
    CloseResult r;
    if (!errors.empty()) {
        r.last = errors.back();
    }
    r.errors = std::move(errors);
    return r;
}

bool expired(X509* cert) { return X509_cmp_time(X509_get0_notAfter(cert), nullptr) < 0; }

// The TLS private key of a found certificate: signs through the store's key while the store is open.
class certWrapper : public net::Signer {
  public:
    certWrapper(net::X509Ptr cert, KeyPtr key, CertStorePtr store)
        : cert_(std::move(cert)), signer_(key), decrypter_(std::move(key)), store_(std::move(store)) {}

    [[nodiscard]] net::PKeyPtr Public() const override {
        EVP_PKEY* k = X509_get_pubkey(cert_.get());
        return net::WrapPKey(k);
    }

    base::Result<std::string> Sign(std::string_view digest, const net::SignOptions& opts) override {
        if (!store_->IsOpen()) {
            return base::Error::New("target store is closed");
        }
        SignerOpts o;
        o.hash = opts.hash;
        o.pss = opts.padding == net::SignPadding::Pss;
        o.saltLength = opts.saltLength;  // the TLS layer's byte count (the hash size for TLS)
        return signer_->Sign(digest, o);
    }

  private:
    net::X509Ptr cert_;
    KeyPtr signer_;
    KeyPtr decrypter_;
    CertStorePtr store_;
};

// A certificate with its key, found in a store.
struct found {
    net::X509Ptr cert;
    Chains chains;
    platform::CertContextPtr context;
    KeyPtr key;
};

using keyFilter = std::function<bool(X509*, const Key&)>;

class WinCNGCertStore : public CertStore, public std::enable_shared_from_this<WinCNGCertStore> {
  public:
    WinCNGCertStore(platform::CryptoPtr crypto, platform::Handle prov, std::string provider)
        : crypto_(std::move(crypto)), cngProv_(prov), stores_(*crypto_), provider_(std::move(provider)) {}
    // The last holder (the caller, or the key wrappers) releases the handles of a store left open.
    ~WinCNGCertStore() override { (void)Close(); }
    WinCNGCertStore(const WinCNGCertStore&) = delete;
    WinCNGCertStore& operator=(const WinCNGCertStore&) = delete;

    base::Result<CertificateMatch> CertificateByContainerUniqueName(std::uint32_t storeLocation,
                                                                    const std::string& storeName,
                                                                    const std::string& uniqueName) override {
        if (!IsOpen()) {
            return base::Error::New("closed store used");
        }
        return finish(findCertificate(platform::kCertFindAny, {}, storeLocation, storeName,
                                      [&](X509*, const Key& k) { return k.ContainerID == uniqueName; }));
    }

    base::Result<CertificateMatch> CertificateByKeyID(std::uint32_t storeLocation, const std::string& storeName,
                                                      const std::string& keyIDHex) override {
        return byHash(platform::kCertFindKeyIdentifier, storeLocation, storeName, keyIDHex);
    }

    base::Result<CertificateMatch> CertificateByKeyName(std::uint32_t storeLocation, const std::string& storeName,
                                                        const std::string& keyName) override {
        if (!IsOpen()) {
            return base::Error::New("closed store used");
        }
        auto name = platform::ToUTF16(keyName);
        platform::Handle kh = 0;
        const std::uint32_t flags =
            storeLocation == platform::kCertSystemStoreLocalMachine ? platform::kNcryptMachineKeyFlag : 0;
        const platform::Status st =
            name ? crypto_->NCryptOpenKey(cngProv_, &kh, *name, 0, flags) : platform::kNteInvalidParameter;
        if (st != 0) {
            return base::Errorf("NCryptOpenKey for container %q returned %X: %v", keyName, st,
                                platform::StatusError(st));
        }
        auto opened = Key::NewKey(kh, provider_, nullptr, crypto_);
        if (!opened) {
            (void)crypto_->NCryptFreeObject(kh);
            return opened.error();
        }
        const std::string unique = (*opened)->ContainerID;
        // Only the unique name is needed of the opened key; the certificate brings its own.
        (void)(*opened)->Close();
        return finish(findCertificate(platform::kCertFindAny, {}, storeLocation, storeName,
                                      [&](X509*, const Key& k) { return k.ContainerID == unique; }));
    }

    base::Result<CertificateMatch> CertificateBySHA1(std::uint32_t storeLocation, const std::string& storeName,
                                                     const std::string& sha1Hex) override {
        return byHash(platform::kCertFindSHA1Hash, storeLocation, storeName, sha1Hex);
    }

    CloseResult Close() override {
        std::lock_guard lock(mu_);
        if (!open_) {
            return {};
        }
        open_ = false;
        std::vector<base::Error> errors;
        stores_.CloseAll(errors);
        freeProvider(*crypto_, cngProv_, errors);
        return closeResult(std::move(errors));
    }

    [[nodiscard]] bool IsOpen() const override {
        std::lock_guard lock(mu_);
        return open_;
    }
    [[nodiscard]] std::string Provider() const override { return provider_; }

  private:
    base::Result<CertificateMatch> byHash(std::uint32_t findType, std::uint32_t storeLocation,
                                          const std::string& storeName, const std::string& hex) {
        if (!IsOpen()) {
            return base::Error::New("closed store used");
        }
        auto blob = base::HexDecode(hex);
        if (!blob) {
            return blob.error();
        }
        if (blob->empty()) {
            return base::Error::New("empty lookup value");
        }
        platform::FindParam p;
        p.blob = std::move(*blob);
        return finish(findCertificate(findType, p, storeLocation, storeName, nullptr));
    }

    base::Result<found> findCertificate(std::uint32_t findType, const platform::FindParam& param,
                                        std::uint32_t storeLocation, const std::string& storeName,
                                        const keyFilter& filter) {
        if (!IsOpen()) {
            return base::Error::New("closed store used");
        }
        auto store = storeHandle(storeLocation, storeName);
        if (!store) {
            return store.error();
        }
        platform::CertContextPtr prev;
        found f;
        for (;;) {
            auto next = FindCert(*crypto_, *store, platform::kX509Pkcs7Encoding, 0, findType, param, prev);
            if (!next) {
                return base::Errorf("finding certificates: %v", next.error());
            }
            if (!*next) {
                return base::Error::New("no certificate");
            }
            prev = *next;
            const platform::CertContextPtr& ctx = *next;
            if ((crypto_->CertGetIntendedKeyUsage(platform::kX509AsnEncoding, *ctx) &
                 platform::kKeyUsageDigitalSignature) == 0) {
                continue;
            }
            auto cert = ParseCertificate(ctx->encoded);
            if (!cert || expired(cert->get())) {
                continue;
            }
            auto acquired = crypto_->CryptAcquireCertificatePrivateKey(ctx, platform::kAcquireFlags);
            if (acquired && acquired->callerMustFree) {
                if (acquired->key != 0) {
                    (void)crypto_->NCryptFreeObject(acquired->key);
                }
                continue;
            }
            if (!acquired || acquired->keySpec != platform::kCertNcryptKeySpec) {
                continue;
            }
            auto key = Key::NewKey(acquired->key, provider_, ctx, crypto_);
            if (!key) {
                continue;
            }
            if (filter && !filter(cert->get(), **key)) {
                continue;
            }
            f.cert = *cert;
            f.context = ctx;
            f.key = *key;
            break;
        }
        auto chains = ResolveChains(*crypto_, f.context, storeLocation);
        if (!chains) {
            return chains.error();
        }
        f.chains = std::move(*chains);
        return f;
    }

    base::Result<CertificateMatch> finish(base::Result<found> r) {
        if (!r) {
            return r.error();
        }
        if (!r->context) {
            return base::Error::New("context missing");
        }
        if (!r->key) {
            return base::Error::New("can not be used for signing");
        }
        CertificateMatch m;
        m.cert = r->cert;
        m.chains = std::move(r->chains);
        m.privateKey = std::make_shared<certWrapper>(r->cert, r->key, shared_from_this());
        m.signatureSchemes = SignatureAlgorithms(provider_, r->cert.get(), r->key.get());
        if (m.signatureSchemes.empty()) {
            return base::Error::New("no supported signature method found");
        }
        return m;
    }

    base::Result<platform::Handle> storeHandle(std::uint32_t location, const std::string& name) {
        return stores_.Get(location, name);
    }

    platform::CryptoPtr crypto_;
    platform::Handle cngProv_;
    storeHandles stores_;
    bool open_ = true;
    mutable std::mutex mu_;
    std::string provider_;
};

}  // namespace

base::Result<platform::Handle> storeHandles::Get(std::uint32_t location, const std::string& name) {
    const std::string key = std::to_string(location) + name;
    std::lock_guard lock(mu_);
    if (auto it = handles_.find(key); it != handles_.end() && it->second != 0) {
        return it->second;
    }
    auto wideName = platform::ToUTF16(name);
    auto h = wideName ? crypto_.CertOpenStore(platform::kCertStoreProvSystem, 0, location, *wideName)
                      : base::Result<platform::Handle>(base::Error::New("invalid store name"));
    if (!h) {
        handles_.erase(key);
        return base::Errorf("CertOpenStore for the user store returned: %v", h.error());
    }
    handles_[key] = *h;
    return *h;
}

void storeHandles::CloseAll(std::vector<base::Error>& errors) {
    std::lock_guard lock(mu_);
    for (auto& [key, h] : handles_) {
        if (h == 0) {
            continue;
        }
        if (auto err = crypto_.CertCloseStore(h, platform::kCertCloseStoreForceFlag)) {
            errors.push_back(err);
        }
        h = 0;
    }
    handles_.clear();
}

base::Result<net::X509Ptr> ParseCertificate(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        X509_free(x);
        const unsigned long e = ERR_peek_last_error();
        ERR_clear_error();
        const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
        return base::Error::New(std::string("x509: malformed certificate") +
                                (reason ? std::string(": ") + reason : ""));
    }
    return net::WrapX509(x);
}

base::Result<platform::CertContextPtr> FindCert(platform::Crypto& crypto, platform::Handle store,
                                                std::uint32_t encoding, std::uint32_t flags, std::uint32_t findType,
                                                const platform::FindParam& param,
                                                const platform::CertContextPtr& prev) {
    auto r = crypto.CertFindCertificateInStore(store, encoding, flags, findType, param, prev);
    if (!r) {
        if (platform::IsCryptNotFound(r.error())) {
            return platform::CertContextPtr();
        }
        return r.error();
    }
    return *r;
}

base::Result<Chains> ResolveChains(platform::Crypto& crypto, const platform::CertContextPtr& cert,
                                   std::uint32_t storeLocation) {
    const std::uint32_t engine = storeLocation == platform::kCertSystemStoreLocalMachine
                                     ? platform::kChainEngineLocalMachine
                                     : platform::kChainEngineCurrentUser;
    auto chain = crypto.CertGetCertificateChain(engine, cert, cert ? cert->store : 0, platform::kChainParaSize,
                                                platform::kChainFlags);
    if (!chain) {
        return base::Errorf("certGetCertificateChain: %v", chain.error());
    }
    Chains out;
    base::Error err;
    for (const auto& simple : (*chain)->chains) {
        std::vector<net::X509Ptr> list;
        for (const auto& elem : simple) {
            if (!elem) {
                err = base::Errorf("extractSimpleChain: %v", base::Error::New("invalid simple chain"));
                break;
            }
            auto x = ParseCertificate(elem->encoded);
            if (!x) {
                err = base::Errorf("extractSimpleChain: %v", x.error());
                break;
            }
            list.push_back(*x);
        }
        if (err) {
            break;
        }
        out.push_back(std::move(list));
    }
    crypto.CertFreeCertificateChain(*chain);
    if (err) {
        return err;
    }
    return out;
}

bool intendedUseCheckCA(platform::Crypto& crypto, const platform::CertContext& cert) {
    const std::uint8_t ku = crypto.CertGetIntendedKeyUsage(platform::kX509AsnEncoding, cert);
    return (ku & platform::kKeyUsageCertSign) != 0 && (ku & platform::kKeyUsageCRLSign) != 0;
}

WinCertStore::WinCertStore(platform::CryptoPtr crypto, platform::Handle prov)
    : crypto_(std::move(crypto)), cngProv_(prov), stores_(*crypto_) {}

WinCertStore::~WinCertStore() {
    if (!closed_) {
        (void)Close();
    }
}

base::Result<std::pair<net::X509Ptr, platform::CertContextPtr>> WinCertStore::certWithIntendedUse(
    const std::vector<std::string>& issuers, const std::string& storeName, std::uint32_t storeLocation,
    std::uint32_t findType, const std::function<bool(const platform::CertContext&)>& check) {
    auto store = stores_.Get(storeLocation, storeName);
    if (!store) {
        return store.error();
    }
    platform::CertContextPtr prev;
    for (const auto& issuer : issuers) {
        auto text = platform::ToUTF16(issuer);
        if (!text) {
            return base::Errorf("finding certificates: %v", base::Error::New("invalid argument"));
        }
        platform::FindParam p;
        p.text = std::move(*text);
        auto next = FindCert(*crypto_, *store, platform::kX509Pkcs7Encoding, 0, findType, p, prev);
        if (!next) {
            return base::Errorf("finding certificates: %v", next.error());
        }
        if (*next) {
            if (check(**next)) {
                if (auto cert = ParseCertificate((*next)->encoded)) {
                    return std::make_pair(*cert, *next);
                }
            }
            prev = *next;
        }
    }
    return std::make_pair(net::X509Ptr(), platform::CertContextPtr());
}

base::Result<net::X509Ptr> WinCertStore::Root(const std::vector<std::string>& issuers) {
    auto r =
        certWithIntendedUse(issuers, kRootStore, platform::kCertSystemStoreLocalMachine, platform::kCertFindIssuerStr,
                            [this](const platform::CertContext& c) { return intendedUseCheckCA(*crypto_, c); });
    if (!r) {
        return r.error();
    }
    return r->first;
}

CloseResult WinCertStore::Close() {
    if (closed_) {
        return {};
    }
    closed_ = true;
    std::vector<base::Error> errors;
    stores_.CloseAll(errors);
    freeProvider(*crypto_, cngProv_, errors);
    return closeResult(std::move(errors));
}

base::Result<std::unique_ptr<WinCertStore>> OpenWinCertStoreDefinedStore(
    const std::string& provider, const std::string& keyName, const std::vector<std::string>& issuers,
    const std::vector<std::string>& intermediateIssuers, bool legacyKey, std::uint32_t storeLocation,
    const std::string& storeName, platform::CryptoPtr crypto) {
    crypto = orCurrent(std::move(crypto));
    auto prov = openProvider(*crypto, provider);
    if (!prov) {
        return base::Errorf("unable to open crypto provider or provider not available: %v", prov.error());
    }
    std::unique_ptr<WinCertStore> s(new WinCertStore(crypto, *prov));
    s->issuers_ = issuers;
    s->intermediateIssuers_ = intermediateIssuers;
    s->keyName_ = keyName;
    s->keyStorageFlags_ = legacyKey ? 512 : 0;
    s->provider_ = provider;
    s->storeLocation_ = storeLocation;
    s->storeName_ = storeName;
    return s;
}

base::Result<std::unique_ptr<WinCertStore>> OpenWinCertStore(const std::string& provider, const std::string& keyName,
                                                             const std::vector<std::string>& issuers,
                                                             const std::vector<std::string>& intermediateIssuers,
                                                             bool legacyKey, platform::CryptoPtr crypto) {
    return OpenWinCertStoreDefinedStore(provider, keyName, issuers, intermediateIssuers, legacyKey,
                                        platform::kCertSystemStoreLocalMachine, kMyStore, std::move(crypto));
}

base::Result<CertStorePtr> OpenCNGCertStore(const std::string& provider, platform::CryptoPtr crypto) {
    crypto = orCurrent(std::move(crypto));
    auto prov = openProvider(*crypto, provider);
    if (!prov) {
        return base::Errorf("unable to open crypto provider or provider not available: %v", prov.error());
    }
    return CertStorePtr(std::make_shared<WinCNGCertStore>(crypto, *prov, provider));
}

}  // namespace kelvane::certtostore
