#pragma once

// Certificates and keys for the store and key tests, made at run time.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "net/tls_config.h"

namespace kelvane::certtostore::testing {

/// "rsa512", "rsa1024", "rsa2048", "p256", "p384", "p521"; aborts on another name or a failure.
net::PKeyPtr MakeKey(const std::string& kind);

struct Made {
    net::X509Ptr cert;
    net::PKeyPtr key;
    [[nodiscard]] std::string DER() const;
    [[nodiscard]] std::string PEM() const;
    [[nodiscard]] std::string KeyPEM() const;
    [[nodiscard]] std::string SHA1Hex() const;
    /// The subject key identifier extension in hex.
    [[nodiscard]] std::string KeyIDHex() const;
};

struct CertOpts {
    /// Subject attributes in order, e.g. {{"C", "DE"}, {"O", "Org"}, {"CN", "name"}}.
    std::vector<std::pair<std::string, std::string>> subject = {{"CN", "leaf"}};
    /// The key-usage extension in OpenSSL's configuration form; empty: none.
    std::string keyUsage = "critical,digitalSignature";
    bool ca = false;
    std::string keyKind = "p256";
    std::chrono::seconds notBefore = -std::chrono::hours(1);
    std::chrono::seconds notAfter = std::chrono::hours(24);
};

/// A certificate signed by issuer (self-signed without one).
Made MakeCert(const CertOpts& opts, const Made* issuer = nullptr);
/// A CA: certificate and CRL signing.
Made MakeCA(const std::string& commonName, const Made* issuer = nullptr);

/// Verifies a signature over digest the way a TLS peer would (RSA PKCS #1 v1.5 or PSS with any salt, ECDSA
/// DER).
bool VerifyDigest(EVP_PKEY* pub, const std::string& hash, bool pss, const std::string& digest, const std::string& sig);
/// The digest of data with hash ("SHA1", "SHA256", "SHA384", "SHA512").
std::string Digest(const std::string& hash, const std::string& data);

}  // namespace kelvane::certtostore::testing
