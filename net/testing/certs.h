#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/tls_config.h"

namespace kelvane::testing {

/// Test material only: keys and certificates made at run time, never stored.
enum class KeyKind { Rsa2048, EcdsaP256, EcdsaP384 };

/// A fresh key pair; aborts on failure (tests cannot go on without it).
net::PKeyPtr GenerateKey(KeyKind kind);

std::string ToPEM(X509* cert);
/// Adds an extension in OpenSSL's configuration form ("critical,digitalSignature"); aborts on failure.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value);
/// The private key in PKCS #8 PEM.
std::string PrivateKeyPEM(EVP_PKEY* key);

/// What to put in a certificate.
struct CertSpec {
    std::string commonName;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    KeyKind key = KeyKind::EcdsaP256;
    bool serverAuth = true;
    bool clientAuth = false;
    /// Validity relative to now.
    std::chrono::seconds notBefore = -std::chrono::hours(1);
    std::chrono::seconds notAfter = std::chrono::hours(24);
};

/// A certificate with its key.
struct Issued {
    net::X509Ptr cert;
    net::PKeyPtr key;
    [[nodiscard]] std::string CertPEM() const { return ToPEM(cert.get()); }
    [[nodiscard]] std::string KeyPEM() const { return PrivateKeyPEM(key.get()); }
    /// As the own certificate of a TLS configuration.
    [[nodiscard]] net::Certificate AsCertificate() const { return net::Certificate{{cert}, key}; }
};

/// A self-signed root that issues leaves.
class TestCA {
  public:
    explicit TestCA(std::string name = "Kelvane Test Root", KeyKind kind = KeyKind::EcdsaP256);
    [[nodiscard]] Issued Issue(const CertSpec& spec) const;
    /// A server leaf for "localhost" and 127.0.0.1 (and ::1).
    [[nodiscard]] Issued IssueLocalServer(KeyKind kind = KeyKind::EcdsaP256) const;
    /// A client leaf with the common name.
    [[nodiscard]] Issued IssueClient(const std::string& commonName, KeyKind kind = KeyKind::EcdsaP256) const;
    /// A CA below this one, which issues leaves in turn (its `Root()` is the intermediate's certificate).
    [[nodiscard]] TestCA IssueIntermediate(const std::string& name) const;
    [[nodiscard]] const Issued& Root() const { return root_; }
    /// A pool holding only this root.
    [[nodiscard]] std::shared_ptr<net::CertPool> Pool() const;

  private:
    explicit TestCA(Issued ca) : root_(std::move(ca)) {}
    Issued root_;
};

/// A `Signer` over a key held in this process, as a key store would sign: it counts its calls and keeps the
/// options of the last one. With raw ECDSA on, it answers r‖s instead of DER.
class LocalSigner : public net::Signer {
  public:
    explicit LocalSigner(net::PKeyPtr key, bool rawEcdsa = false) : key_(std::move(key)), rawEcdsa_(rawEcdsa) {}
    [[nodiscard]] net::PKeyPtr Public() const override;
    base::Result<std::string> Sign(std::string_view digest, const net::SignOptions& opts) override;
    [[nodiscard]] int Calls() const { return calls_.load(); }
    [[nodiscard]] net::SignOptions LastOptions() const;

  private:
    net::PKeyPtr key_;
    bool rawEcdsa_;
    std::atomic<int> calls_{0};
    mutable std::mutex mu_;
    net::SignOptions last_;
};

}  // namespace kelvane::testing
