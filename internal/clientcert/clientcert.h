#pragma once

// The certificate inputs of an uplink's TLS configuration: the pool of trusted roots, and the connector's
// client certificate with a key that signs inside the machine's key storage.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "certtostore/certtostore.h"
#include "internal/uplinkservicething/features/uplinkfeature/model/uplink_connection.h"
#include "net/tls_config.h"
#include "platform/crypto.h"
#include "platform/registry.h"

namespace kelvane::clientcert {

/// The key storage providers tried, in this order: the platform (TPM) provider, then the software provider.
inline const std::vector<std::string> DefaultProviders = {platform::kPlatformProvider, platform::kSoftwareProvider};

inline constexpr const char* kPersonalStore = "MY";
inline constexpr const char* kRootStore = "ROOT";
inline constexpr std::uint32_t kLocalMachine = platform::kCertSystemStoreLocalMachine;
inline constexpr std::uint32_t kCurrentUser = platform::kCertSystemStoreCurrentUser;
/// The registry key (under the local machine) and value naming the client key.
inline constexpr const char* kRegistryKey = "SOFTWARE\\Quorl Sicherheitssysteme GmbH\\Tovrel";
inline constexpr const char* kRegistryValue = "SecretsId";

/// Open certificate stores by provider name.
using CertStores = std::map<std::string, certtostore::CertStorePtr>;

/// The location flag of a configured store location: the local machine for exactly "LocalMachine", the
/// current user for every other text.
std::uint32_t CertLocation(const std::string& storeLocation);

/// A TLS certificate as the store layer hands it out.
struct TLSCertificate {
    /// DER bytes, leaf first, then the chains' certificates (a certificate equal to the one before is left out).
    std::vector<std::string> certificate;
    /// Signs through the key storage provider; null when there is no key.
    std::shared_ptr<net::Signer> privateKey;
    /// The TLS signature schemes the key can serve.
    std::vector<std::uint16_t> supportedSignatureAlgorithms;

    /// The TLS layer's own certificate: the parsed list and a key whose every signature is made by
    /// `privateKey`. Fails without certificates or key.
    [[nodiscard]] base::Result<net::Certificate> ToTLS() const;
};

/// The pool of roots an uplink trusts: the two well-known roots of the machine's root store (when present)
/// and the configured CAs, from stores (type SHA1, SUBJECT_KEY_IDENTIFIER, UNIQUE_NAME, KEY_NAME) or inline
/// (standard base64 of DER). Errors: "unexpected certificate type %s", the base64 or parse error of an inline
/// CA, and "uplink connection requires limiting trusted CAs" when the pool stays empty. Logs on the
/// "Certificate" unit. Safe for concurrent use. crypto defaults to `platform::CurrentCrypto()`.
base::Result<std::shared_ptr<net::CertPool>> TrustedCerts(const std::vector<model::CertificateInfo>& trustedCAs,
                                                          const CertStores& stores,
                                                          platform::CryptoPtr crypto = nullptr);

/// Opens one store per provider with `certtostore::OpenCNGCertStore`; a provider whose store cannot be opened
/// is left out without a word.
CertStores CertStoreFactory(const std::vector<std::string>& providers, platform::CryptoPtr crypto = nullptr);

/// The certificate whose key has this name in the store's provider ("invalid container id" for an empty
/// name), with its chain and schemes.
base::Result<TLSCertificate> OpenCertByKeyName(certtostore::CertStore& store, std::uint32_t storeLocation,
                                               const std::string& storeName, const std::string& keyName);

/// The TLS certificate of a lookup: leaf, then each chain's certificates unless equal to the one before.
base::Result<TLSCertificate> result(base::Result<certtostore::CertificateMatch> lookup);

/// The connector's TLS client certificate: the key named by the registry value "SecretsId", in the local
/// machine's "MY" store of the first of `DefaultProviders` that holds it. The stores it opens stay open: the
/// key signs through them for as long as the certificate is used. Logs on the "ClientCert" unit.
/// Errors: the registry's, or "client certificate not found in store". Safe for concurrent use.
class ClientCertProvider {
  public:
    /// Null arguments mean the process-wide registry and key storage.
    explicit ClientCertProvider(platform::RegistryPtr registry = nullptr, platform::CryptoPtr crypto = nullptr);
    virtual ~ClientCertProvider() = default;
    [[nodiscard]] virtual base::Result<TLSCertificate> LoadClientCert() const;

  private:
    platform::RegistryPtr registry_;
    platform::CryptoPtr crypto_;
};

}  // namespace kelvane::clientcert
