#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvane::net {

/// Owning handles of OpenSSL objects; copies share the object.
using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;
/// Takes ownership of the object (which may be null).
X509Ptr WrapX509(X509* cert);
PKeyPtr WrapPKey(EVP_PKEY* key);

/// Parses every certificate of a PEM text, in order; fails if there is none or one is malformed.
base::Result<std::vector<X509Ptr>> ParseCertificatesPEM(std::string_view pem);
/// Parses a private key in PEM (PKCS #8, or the traditional RSA and EC forms).
base::Result<PKeyPtr> ParsePrivateKeyPEM(std::string_view pem);
std::string CertificateDER(X509* cert);

/// A set of trusted certificates (roots for servers, or client-certificate issuers for a server).
class CertPool {
  public:
    void AddCert(X509Ptr cert) { certs_.push_back(std::move(cert)); }
    /// Adds every certificate of the PEM text; false if none could be parsed.
    bool AppendCertsFromPEM(std::string_view pem);
    [[nodiscard]] const std::vector<X509Ptr>& Certs() const { return certs_; }
    [[nodiscard]] bool Empty() const { return certs_.empty(); }

  private:
    std::vector<X509Ptr> certs_;
};

/// A certificate chain (leaf first) with its private key.
struct Certificate {
    std::vector<X509Ptr> chain;
    PKeyPtr key;
};

/// Loads a chain and its key from PEM texts, checking that the key belongs to the leaf.
base::Result<Certificate> LoadX509KeyPair(std::string_view certPEM, std::string_view keyPEM);

/// How a signature is to be made over a digest the TLS layer has already computed.
enum class SignPadding { None, Pkcs1, Pss };
struct SignOptions {
    /// "SHA256", "SHA384", "SHA512" or "SHA1": the hash that made the digest.
    std::string hash;
    /// Pkcs1 or Pss for RSA keys (PKCS #1 v1.5 expects the DigestInfo to be added by the signer), None for ECDSA.
    SignPadding padding = SignPadding::None;
    /// PSS salt length in bytes (MGF1 uses the same hash).
    int saltLength = 0;
};

/// A private key held elsewhere (a key store, a hardware token) that can sign digests.
/// `Sign` may be called from any task during a handshake; it must be safe for concurrent use.
class Signer {
  public:
    virtual ~Signer() = default;
    /// The public half (RSA or EC); it must match the certificate it is used with.
    [[nodiscard]] virtual PKeyPtr Public() const = 0;
    /// Signs digest. RSA: the raw signature, as long as the modulus. ECDSA: DER, or r‖s of equal halves.
    virtual base::Result<std::string> Sign(std::string_view digest, const SignOptions& opts) = 0;
};

/// A private key whose signatures are made by signer: usable wherever a key is (`Certificate::key`) for
/// TLS 1.2 and 1.3 with PKCS #1 v1.5, PSS and ECDSA. The key material never enters this process; export of
/// the key is refused.
base::Result<PKeyPtr> NewSignerKey(std::shared_ptr<Signer> signer);

/// An ECDSA signature given as r‖s (two equal halves) in the DER form OpenSSL and TLS expect; empty when it
/// cannot be converted.
std::string RawEcdsaToDer(std::string_view raw);

inline constexpr std::uint16_t kTLS12 = 0x0303;
inline constexpr std::uint16_t kTLS13 = 0x0304;

/// What a server asks of clients.
enum class ClientAuthType {
    NoClientCert,
    RequestClientCert,           // asked for, not checked
    RequireAnyClientCert,        // required, not checked
    VerifyClientCertIfGiven,     // checked against ClientCAs when sent
    RequireAndVerifyClientCert,  // required and checked
};

/// Called after the built-in verification (or instead of it when that is off) with the peer's chain as DER,
/// leaf first, and the verified chain (empty without verification). An error fails the handshake with it.
using VerifyPeerFunc =
    std::function<base::Error(const std::vector<std::string>& rawCerts, const std::vector<X509Ptr>& verifiedChain)>;

/// Settings of a TLS session, client or server side.
struct TlsConfig {
    /// Client: the name sent as SNI and checked against the server's certificate (an IP literal is checked
    /// as an address and not sent). Required unless `insecureSkipVerify`.
    std::string serverName;
    /// Client: no chain or name check (targets with self-made certificates). `verifyPeer` still runs.
    bool insecureSkipVerify = false;
    /// Client: trusted roots; empty means the system's.
    std::shared_ptr<const CertPool> rootCAs;
    /// The own certificate: the server's, or the client's when the server asks for one.
    std::vector<Certificate> certificates;
    std::uint16_t minVersion = kTLS12;
    std::uint16_t maxVersion = 0;  // 0: the highest supported
    /// TLS 1.2 cipher list in OpenSSL syntax ("ECDHE-RSA-AES128-GCM-SHA256:..."); empty: the defaults.
    std::string cipherList;
    /// TLS 1.3 cipher suites ("TLS_AES_128_GCM_SHA256:..."); empty: the defaults.
    std::string cipherSuites;
    /// Signature schemes for client authentication, e.g. "rsa_pss_rsae_sha256:ecdsa_secp256r1_sha256".
    /// Client: the schemes its CertificateVerify may use. Server: the schemes it asks for.
    std::string clientSigAlgs;
    /// Signature schemes accepted for the peer's handshake signatures (and offered); empty: the defaults.
    std::string sigAlgs;
    VerifyPeerFunc verifyPeer;
    /// Server side only.
    ClientAuthType clientAuth = ClientAuthType::NoClientCert;
    std::shared_ptr<const CertPool> clientCAs;
    /// ALPN protocols in preference order.
    std::vector<std::string> nextProtos;
    /// Limit for the whole handshake; zero means none (the Conn's own deadlines still apply).
    std::chrono::nanoseconds handshakeTimeout{0};
};

}  // namespace kelvane::net
