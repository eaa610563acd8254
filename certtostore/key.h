#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "net/tls_config.h"
#include "platform/crypto.h"

namespace kelvane::certtostore {

/// Property names and blob types of the key storage.
inline constexpr const char* kPropUniqueName = "Unique Name";
inline constexpr const char* kPropProviderHandle = "Provider Handle";
inline constexpr const char* kPropImplType = "Impl Type";
inline constexpr const char* kPropAlgorithmGroup = "Algorithm Group";
inline constexpr const char* kPropECCCurveName = "ECCCurveName";
inline constexpr const char* kPropPSSSaltSize = "PSS Salt Size";
inline constexpr const char* kRSAPublicBlob = "RSAPUBLICBLOB";
inline constexpr const char* kECCPublicBlob = "ECCPUBLICBLOB";

/// TLS signature schemes (RFC 8446 code points).
inline constexpr std::uint16_t kRSAPKCS1SHA1 = 0x0201;
inline constexpr std::uint16_t kRSAPKCS1SHA256 = 0x0401;
inline constexpr std::uint16_t kRSAPKCS1SHA384 = 0x0501;
inline constexpr std::uint16_t kRSAPKCS1SHA512 = 0x0601;
inline constexpr std::uint16_t kRSAPSSRSAESHA256 = 0x0804;
inline constexpr std::uint16_t kRSAPSSRSAESHA384 = 0x0805;
inline constexpr std::uint16_t kRSAPSSRSAESHA512 = 0x0806;
inline constexpr std::uint16_t kECDSASHA1 = 0x0203;
inline constexpr std::uint16_t kECDSAP256SHA256 = 0x0403;
inline constexpr std::uint16_t kECDSAP384SHA384 = 0x0503;
inline constexpr std::uint16_t kECDSAP521SHA512 = 0x0603;
inline constexpr std::uint16_t kEd25519 = 0x0807;

/// The schemes as the TLS layer names them, joined by ':' for `net::TlsConfig::clientSigAlgs`
/// ("rsa_pkcs1_sha256:ecdsa_secp256r1_sha256"; ecdsa_sha1 as "ECDSA+SHA1"); code points without a name are left
/// out.
std::string SignatureSchemeNames(const std::vector<std::uint16_t>& schemes);

enum class Curve { P256, P384, P521 };

/// A public key as the blobs carry it: big-endian unsigned numbers.
struct RSAPublicKey {
    std::string modulus;
    std::string exponent;
    /// Bit length of the modulus (leading zero bits not counted).
    [[nodiscard]] int Bits() const;
};
struct ECDSAPublicKey {
    Curve curve = Curve::P256;
    std::string x;
    std::string y;
};
using PublicKey = std::variant<std::monostate, RSAPublicKey, ECDSAPublicKey>;

/// Reads a key or provider property; the platform reader unless a test substitutes one.
using PropGetter = std::function<base::Result<std::string>(platform::Handle, const std::string& property)>;

/// Parses an RSA public-key blob (header of six little-endian 32-bit fields, exponent, modulus).
base::Result<RSAPublicKey> UnmarshalRSA(std::string_view blob);
/// Parses an ECC public-key blob; a magic that names no curve is resolved through the "ECCCurveName" property
/// of handle read with getter (none given: that step fails with "unknown curve name").
base::Result<ECDSAPublicKey> UnmarshalECC(std::string_view blob, platform::Handle handle = 0,
                                          const PropGetter& getter = nullptr);
/// The key in the TLS layer's form; fails for a key that is no valid point or number.
base::Result<net::PKeyPtr> ToPKey(const PublicKey& key);

/// What to sign: the hash that made the digest ("SHA1", "SHA256", "SHA384", "SHA512"; others are refused for
/// RSA), and for RSA whether PSS is used and its salt length (`kPSSSaltLengthAuto`, `kPSSSaltLengthEqualsHash`
/// or a byte count).
struct SignerOpts {
    std::string hash;
    bool pss = false;
    int saltLength = 0;
};
inline constexpr int kPSSSaltLengthAuto = 0;
inline constexpr int kPSSSaltLengthEqualsHash = -1;

/// A private key held by a key storage provider. It never holds key material: it reads properties, keeps the
/// exported public key and asks the provider for signatures. Immutable after `NewKey`; `Sign` is safe for
/// concurrent use (each call has its own buffers).
class Key {
  public:
    /// Reads the key's properties and public key. context is the certificate the key was acquired from
    /// (null for a key opened by name); `Close` frees the context or, without one, the key handle.
    /// getter substitutes the property reader (tests).
    static base::Result<std::shared_ptr<Key>> NewKey(platform::Handle handle, std::string provider,
                                                     platform::CertContextPtr context,
                                                     platform::CryptoPtr crypto = nullptr, PropGetter getter = nullptr);

    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    /// Releases the handle (through the context when there is one).
    base::Error Close();
    /// The public key; a TLS-layer key or null for a key the TLS layer cannot take.
    [[nodiscard]] const net::PKeyPtr& Public() const { return pubKey_; }
    [[nodiscard]] const PublicKey& PublicValue() const { return pub_; }
    /// Signs digest through the provider: RSA PKCS #1 v1.5 or PSS by opts, ECDSA as DER.
    base::Result<std::string> Sign(std::string_view digest, const SignerOpts& opts) const;

    [[nodiscard]] platform::Handle Handle() const { return handle_; }
    [[nodiscard]] const std::string& Provider() const { return provider_; }
    /// Reads a property of this key as a 32-bit number.
    base::Result<std::uint32_t> PropertyUint32(const std::string& property) const;

    /// For software keys, the path of the key's file; else empty.
    std::string Container;
    /// The key's "Unique Name".
    std::string ContainerID;
    /// For software keys, the path of a companion legacy key file; else empty.
    std::string LegacyContainer;
    /// "RSA", "ECDSA", ...
    std::string AlgorithmGroup;

  private:
    Key(platform::Handle handle, std::string provider, platform::CertContextPtr context, platform::CryptoPtr crypto,
        PropGetter getter);
    base::Result<std::string> signRSA(std::string_view digest, const platform::SignPadding& padding,
                                      std::uint32_t flags) const;
    base::Result<std::string> signECDSA(std::string_view digest) const;
    base::Error locateFiles();

    platform::Handle handle_;
    std::string provider_;
    platform::CertContextPtr context_;
    platform::CryptoPtr crypto_;
    PropGetter propGetter_;
    PublicKey pub_;
    net::PKeyPtr pubKey_;
};
using KeyPtr = std::shared_ptr<Key>;

/// The platform property reader: size, then value ("NCryptGetProperty(%v) returned %X during size check: %v",
/// "NCryptGetProperty %v returned %X during export: %v").
base::Result<std::string> GetProperty(platform::Crypto& crypto, platform::Handle handle, const std::string& property);
/// Typed reads of a property value: every zero byte removed; the first 8 or 4 bytes little-endian
/// ("empty result" for an empty value).
std::string PropertyText(std::string_view value);
base::Result<std::uint64_t> PropertyHandle(std::string_view value);
base::Result<std::uint32_t> PropertyUint32(std::string_view value);

/// The TLS signature schemes a certificate and its key can serve on provider, in table order.
std::vector<std::uint16_t> SignatureAlgorithms(const std::string& provider, X509* cert, const Key* key);

/// The operating-system version, read once per process from the registry.
struct OSVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    int build = 0;
};
OSVersion CurrentOSVersion();
/// Forgets the cached version so that the next use reads the registry again (tests only).
void ResetOSVersionForTesting();
/// Whether the platform provider can be told to ignore the PSS salt length (Windows 10 build 16299 on).
bool TpmPSSFlagsAllowed();

/// The current user's security identifier ("could not determine the user: %v", "SID for %q was blank").
base::Result<std::string> UserSID(platform::Crypto& crypto);

}  // namespace kelvane::certtostore
