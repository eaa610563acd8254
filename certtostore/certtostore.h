#pragma once

// The layer over the system certificate stores and the key storage providers: certificates with their keys,
// chains and the signature schemes the keys can serve, and the root search by issuer.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "certtostore/key.h"
#include "net/tls_config.h"
#include "platform/crypto.h"

namespace kelvane::certtostore {

inline constexpr const char* kMyStore = "MY";
inline constexpr const char* kRootStore = "ROOT";

/// The chains of a certificate, each leaf first.
using Chains = std::vector<std::vector<net::X509Ptr>>;

/// A certificate found with a usable key.
struct CertificateMatch {
    net::X509Ptr cert;
    Chains chains;
    /// Signs through the provider while the store is open ("target store is closed" afterwards).
    std::shared_ptr<net::Signer> privateKey;
    /// The TLS signature schemes the key can serve (never empty).
    std::vector<std::uint16_t> signatureSchemes;
};

/// What `Close` reports: every failure, and the last one.
struct CloseResult {
    std::vector<base::Error> errors;
    base::Error last;
};

/// A certificate store bound to one key storage provider. Lookups return only certificates with the
/// digital-signature key usage, not expired, whose CNG private key can be acquired; they may run from several
/// tasks at once. After `Close` every lookup fails with "closed store used".
class CertStore {
  public:
    virtual ~CertStore() = default;
    /// By the unique name of the certificate key's container.
    virtual base::Result<CertificateMatch> CertificateByContainerUniqueName(std::uint32_t storeLocation,
                                                                            const std::string& storeName,
                                                                            const std::string& uniqueName) = 0;
    /// By subject key identifier (hex).
    virtual base::Result<CertificateMatch> CertificateByKeyID(std::uint32_t storeLocation, const std::string& storeName,
                                                              const std::string& keyIDHex) = 0;
    /// By the name of its key in this store's provider.
    virtual base::Result<CertificateMatch> CertificateByKeyName(std::uint32_t storeLocation,
                                                                const std::string& storeName,
                                                                const std::string& keyName) = 0;
    /// By SHA-1 thumbprint (hex).
    virtual base::Result<CertificateMatch> CertificateBySHA1(std::uint32_t storeLocation, const std::string& storeName,
                                                             const std::string& sha1Hex) = 0;
    /// Closes the store's handles and provider; a second call reports nothing.
    virtual CloseResult Close() = 0;
    [[nodiscard]] virtual bool IsOpen() const = 0;
    [[nodiscard]] virtual std::string Provider() const = 0;
};
using CertStorePtr = std::shared_ptr<CertStore>;

/// The store-handle cache of a store object (key: decimal location flag followed by the store name).
class storeHandles {
  public:
    explicit storeHandles(platform::Crypto& crypto) : crypto_(crypto) {}
    /// The cached handle or a newly opened one ("CertOpenStore for the user store returned: %v").
    base::Result<platform::Handle> Get(std::uint32_t location, const std::string& name);
    /// Closes every handle with the force flag; appends failures.
    void CloseAll(std::vector<base::Error>& errors);

  private:
    platform::Crypto& crypto_;
    std::mutex mu_;
    std::map<std::string, platform::Handle> handles_;
};

/// A store object for one provider, used for the root search by issuer.
class WinCertStore {
  public:
    ~WinCertStore();
    WinCertStore(const WinCertStore&) = delete;
    WinCertStore& operator=(const WinCertStore&) = delete;

    /// The first certificate of the local machine's "ROOT" store whose issuer contains the first issuer text,
    /// taken only if its key usage allows certificate and CRL signing; null when there is none.
    base::Result<net::X509Ptr> Root(const std::vector<std::string>& issuers);
    /// For each issuer text, one candidate after the previous one, accepted by check; null when none is.
    base::Result<std::pair<net::X509Ptr, platform::CertContextPtr>> certWithIntendedUse(
        const std::vector<std::string>& issuers, const std::string& storeName, std::uint32_t storeLocation,
        std::uint32_t findType, const std::function<bool(const platform::CertContext&)>& check);
    /// Closes the cached store handles and frees the provider.
    CloseResult Close();

    [[nodiscard]] const std::string& Provider() const { return provider_; }

  private:
    friend base::Result<std::unique_ptr<WinCertStore>> OpenWinCertStoreDefinedStore(
        const std::string&, const std::string&, const std::vector<std::string>&, const std::vector<std::string>&, bool,
        std::uint32_t, const std::string&, platform::CryptoPtr);
    WinCertStore(platform::CryptoPtr crypto, platform::Handle prov);

    platform::CryptoPtr crypto_;
    platform::Handle cngProv_;
    std::vector<std::string> issuers_;
    std::vector<std::string> intermediateIssuers_;
    std::string keyName_;
    std::uint32_t keyStorageFlags_ = 0;
    Chains certChains_;
    storeHandles stores_;
    std::string provider_;
    std::uint32_t storeLocation_ = 0;
    std::string storeName_;
    bool closed_ = false;
};

base::Result<std::unique_ptr<WinCertStore>> OpenWinCertStoreDefinedStore(
    const std::string& provider, const std::string& keyName, const std::vector<std::string>& issuers,
    const std::vector<std::string>& intermediateIssuers, bool legacyKey, std::uint32_t storeLocation,
    const std::string& storeName, platform::CryptoPtr crypto = nullptr);
/// The local machine's "MY" store with that provider.
base::Result<std::unique_ptr<WinCertStore>> OpenWinCertStore(const std::string& provider, const std::string& keyName,
                                                             const std::vector<std::string>& issuers,
                                                             const std::vector<std::string>& intermediateIssuers,
                                                             bool legacyKey, platform::CryptoPtr crypto = nullptr);

/// The CA check of the root search: certificate signing and CRL signing both allowed.
bool intendedUseCheckCA(platform::Crypto& crypto, const platform::CertContext& cert);

/// An open `CertStore` for provider ("unable to open crypto provider or provider not available: %v").
base::Result<CertStorePtr> OpenCNGCertStore(const std::string& provider, platform::CryptoPtr crypto = nullptr);

/// The next certificate after prev; null at the end of the matches.
base::Result<platform::CertContextPtr> FindCert(platform::Crypto& crypto, platform::Handle store,
                                                std::uint32_t encoding, std::uint32_t flags, std::uint32_t findType,
                                                const platform::FindParam& param, const platform::CertContextPtr& prev);
/// The chains of a certificate ("certGetCertificateChain: %v", "extractSimpleChain: %v").
base::Result<Chains> ResolveChains(platform::Crypto& crypto, const platform::CertContextPtr& cert,
                                   std::uint32_t storeLocation);

/// A certificate in the TLS layer's form; the parser's error when the bytes are no certificate.
base::Result<net::X509Ptr> ParseCertificate(std::string_view der);

}  // namespace kelvane::certtostore
