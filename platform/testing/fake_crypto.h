#pragma once

// An in-memory `Crypto` for unit tests: providers, keys and store contents are set up by the test, and every
// failure the connector must handle can be injected (a provider that does not open, a legacy key, a property
// or signature status, a blob of the test's own making).

#include <openssl/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.h"

namespace kelvane::platform::testing {

class FakeCrypto : public Crypto, public std::enable_shared_from_this<FakeCrypto> {
  public:
    struct Provider {
        std::uint32_t implType = kNcryptImplSoftwareFlag;
        /// Returned by `NCryptOpenStorageProvider`.
        Status openStatus = kStatusSuccess;
    };
    struct Key {
        std::string provider;
        /// The name `NCryptOpenKey` finds it by (empty: only reachable through a certificate).
        std::string name;
        std::string unique;
        /// Signs and exports; shared with the test, which keeps the public half.
        std::shared_ptr<EVP_PKEY> key;
        /// "RSA" or "ECDSA" unless set.
        std::string algorithmGroup;
        /// Property values that replace or add to the key's own ("PSS Salt Size", "ECCCurveName").
        std::map<std::string, std::vector<std::uint8_t>> props;
        /// Properties whose reads fail with a status.
        std::map<std::string, Status> propStatus;
        /// A blob that replaces the exported one.
        std::optional<std::vector<std::uint8_t>> blob;
        /// Statuses of the two sign steps.
        Status signSizeStatus = kStatusSuccess;
        Status signStatus = kStatusSuccess;
        /// The size the signing step reports instead of the real one.
        std::optional<std::uint32_t> signedSize;
        /// Raw bytes that replace the signature (for ECDSA r‖s).
        std::optional<std::vector<std::uint8_t>> signature;
    };
    struct Cert {
        std::string der;
        /// The key it names; empty: none.
        std::string keyProvider;
        std::string keyUnique;
        std::uint32_t keySpec = kCertNcryptKeySpec;
        bool callerMustFree = false;
        /// Chains as DER lists; empty: one chain holding the certificate alone.
        std::vector<std::vector<std::string>> chains;
    };
    struct SignCall {
        std::optional<SignPadding> padding;
        std::uint32_t flags = 0;
        std::string digest;
        bool sizeStep = false;
    };

    void AddProvider(const std::string& name, Provider p);
    void AddKey(Key k);
    void AddCert(std::uint32_t location, const std::string& store, Cert c);
    void FailStoreOpen(std::uint32_t location, const std::string& store, base::Error err);
    void FailChain(base::Error err);
    void SetEnv(const std::string& name, const std::string& value);
    void SetUser(base::Result<std::pair<std::string, std::string>> user);
    /// A file with its modification time; its folder then lists it. A path ending in '/' makes an empty folder.
    void AddFile(const std::string& path, base::Time modTime);

    [[nodiscard]] std::vector<SignCall> SignCalls() const;
    /// Provider, key and store handles not yet freed or closed.
    [[nodiscard]] int LiveHandles() const;
    [[nodiscard]] int FreedContexts() const;

    base::Result<Handle> CertOpenStore(std::uint32_t storeProvider, std::uint32_t encoding, std::uint32_t flags,
                                       const std::u16string& storeName) override;
    base::Error CertCloseStore(Handle store, std::uint32_t flags) override;
    base::Result<CertContextPtr> CertFindCertificateInStore(Handle store, std::uint32_t encoding, std::uint32_t flags,
                                                            std::uint32_t findType, const FindParam& param,
                                                            const CertContextPtr& prev) override;
    std::uint8_t CertGetIntendedKeyUsage(std::uint32_t encoding, const CertContext& cert) override;
    std::optional<AcquiredKey> CryptAcquireCertificatePrivateKey(const CertContextPtr& cert,
                                                                 std::uint32_t flags) override;
    base::Result<ChainContextPtr> CertGetCertificateChain(std::uint32_t engine, const CertContextPtr& cert,
                                                          Handle additionalStore, std::uint32_t paraSize,
                                                          std::uint32_t flags) override;
    void CertFreeCertificateChain(const ChainContextPtr& chain) override;
    void CertFreeCertificateContext(const CertContextPtr& cert) override;
    Status NCryptOpenStorageProvider(Handle* provider, const std::u16string& name, std::uint32_t flags) override;
    Status NCryptFreeObject(Handle object) override;
    Status NCryptOpenKey(Handle provider, Handle* key, const std::u16string& keyName, std::uint32_t legacyKeySpec,
                         std::uint32_t flags) override;
    SizedStatus NCryptGetProperty(Handle object, const std::u16string& property, std::uint8_t* out,
                                  std::uint32_t outSize, std::uint32_t flags) override;
    SizedStatus NCryptExportKey(Handle key, Handle exportKey, const std::u16string& blobType, std::uint8_t* out,
                                std::uint32_t outSize, std::uint32_t flags) override;
    SizedStatus NCryptSignHash(Handle key, const SignPadding* padding, const std::uint8_t* digest,
                               std::uint32_t digestSize, std::uint8_t* out, std::uint32_t outSize,
                               std::uint32_t flags) override;
    std::string Getenv(const std::string& name) override;
    base::Result<std::pair<std::string, std::string>> CurrentUser() override;
    FileStat Stat(const std::string& path) override;
    base::Result<std::vector<std::string>> ReadDirNames(const std::string& dir) override;

  private:
    struct Object {
        enum class Kind { Provider, Key, Store } kind;
        std::string name;     // provider name, or store name
        std::size_t key = 0;  // index into keys_
        std::uint32_t location = 0;
        std::vector<CertContextPtr> certs;
    };
    struct CertRec {
        Cert spec;
        Handle cachedKey = 0;
        std::weak_ptr<FakeCrypto> owner;
        CertRec(Cert c, std::weak_ptr<FakeCrypto> o) : spec(std::move(c)), owner(std::move(o)) {}
        CertRec(const CertRec&) = delete;
        CertRec& operator=(const CertRec&) = delete;
        // The cached key goes with the last context of the certificate.
        ~CertRec();
    };
    Handle add(Object o);
    std::optional<std::size_t> findKey(const std::string& provider, const std::string& unique, const std::string& name);

    mutable std::mutex mu_;
    std::map<std::string, Provider> providers_;
    std::vector<Key> keys_;
    std::map<std::pair<std::uint32_t, std::string>, std::vector<Cert>> stores_;
    std::map<std::pair<std::uint32_t, std::string>, base::Error> storeFailures_;
    base::Error chainFailure_;
    std::map<std::string, std::string> env_;
    base::Result<std::pair<std::string, std::string>> user_ =
        std::make_pair(std::string("tester"), std::string("S-1-5-21-7-1001"));
    std::map<std::string, base::Time> files_;
    std::map<Handle, Object> objects_;
    Handle next_ = 100;
    std::vector<SignCall> signCalls_;
    int freedContexts_ = 0;
};

}  // namespace kelvane::platform::testing
