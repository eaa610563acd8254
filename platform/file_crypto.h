#pragma once

// The certificate stores and key storage providers of this OS: folders of certificates and of OpenSSL private
// keys under one root folder. Private keys are read and used inside this file's implementation only; callers
// get handles, properties, public-key blobs and signatures, as from a hardware key store.
//
// Layout under the root (see the README's tools part):
//
//   registry                                     the registry file (`FileRegistry`)
//   stores/LocalMachine/<STORE>/<name>.pem|.der  certificates of the local machine's stores ("MY", "ROOT", ...)
//   stores/CurrentUser/<STORE>/...               the current user's stores
//   ProgramData/Microsoft/Crypto/Keys/<unique>   software provider, machine keys (PEM, with a "Key-Name:" line)
//   AppData/Microsoft/Crypto/Keys/<unique>       software provider, the user's keys
//   tpm/provider.conf                            present: the platform provider exists ("PSS Salt Size = 2")
//   tpm/keys/<unique>                            its keys
//
// A PEM certificate file may name its private key with header lines before the certificate:
// "Key-Provider: <provider name>" and "Key-Name: <key name>" (and "Key-Scope: user" for a user key).

#include <mutex>
#include <string>
#include <vector>

#include "platform/crypto.h"

namespace kelvane::platform {

/// The root folder: the one set by `SetCertStoreRoot`, else $KELVANE_CERTSTORE_ROOT, else the program-data
/// folder's "certstore" (`AppDataDir()` + "/ORMELIX/Kelvane/certstore").
std::string CertStoreRoot();
/// Sets the root folder for the process (empty: back to the default).
void SetCertStoreRoot(std::string root);
/// `CertStoreRoot()` + "/registry".
std::string RegistryFilePath();

/// The key's unique name (the file name of its key file): lower-case hex SHA-1 of the key name.
std::string KeyUniqueName(const std::string& keyName);

/// What the operator tool lists of a store.
struct StoreEntry {
    std::string file;
    std::string subject;
    std::string issuer;
    std::string sha1;  // upper-case hex
    std::string keyProvider;
    std::string keyName;
    bool userKey = false;
};

/// The file-backed implementation. Objects are independent views of the folder; its files are read when a
/// store is opened (a certificate file that does not parse is skipped with a line on the fallback log) and a
/// key when it is opened.
class FileCrypto : public Crypto {
  public:
    explicit FileCrypto(std::string root);
    ~FileCrypto() override;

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

    // --- administration (the operator tool and tests)

    /// Imports a PEM private key into provider under keyName (a machine key unless userKey). The platform
    /// provider takes only RSA 1024/2048 and P-256/P-384 keys and must exist. Fails if the name is taken.
    base::Error ImportKey(const std::string& provider, const std::string& keyName, const std::string& keyPEM,
                          bool userKey = false);
    /// Adds a certificate (first of the PEM text) to a store, linked to a key when keyName is not empty; the
    /// file is named after its SHA-1. Returns the file path.
    base::Result<std::string> AddCertificate(std::uint32_t location, const std::string& storeName,
                                             const std::string& certPEM, const std::string& provider = "",
                                             const std::string& keyName = "", bool userKey = false);
    /// What a store folder holds, in file-name order (files that do not parse are left out).
    base::Result<std::vector<StoreEntry>> List(std::uint32_t location, const std::string& storeName);
    /// Removes the certificate with this SHA-1 (hex, any case) from a store, and with removeKey its key file.
    base::Error Remove(std::uint32_t location, const std::string& storeName, const std::string& sha1Hex,
                       bool removeKey);
    /// Creates the platform provider (tpm/provider.conf) with its "PSS Salt Size".
    base::Error ConfigurePlatformProvider(std::uint32_t pssSaltSize);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelvane::platform
