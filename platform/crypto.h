#pragma once

// The certificate-store and key-storage operations the connector uses, shaped like the other platform's
// crypt32 and ncrypt calls: handles, status codes, find types and property names keep their meaning there, so
// that the selection rules above this layer are the same code on every platform. The file-backed
// implementation (`file_crypto.h`) serves this OS; tests use `testing::FakeCrypto`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace kelvane::platform {

/// A provider, key or store handle; 0 is none.
using Handle = std::uint64_t;
/// A key-storage status code; 0 is success.
using Status = std::uint32_t;

inline constexpr Status kStatusSuccess = 0;
inline constexpr Status kNteBadKeyset = 0x80090016;
inline constexpr Status kNteNoSigning = 0x80090008;  // the key does not support signing
inline constexpr Status kNteBadFlags = 0x80090009;
inline constexpr Status kNteNoMemory = 0x8009000E;
inline constexpr Status kNteNotFound = 0x80090011;
inline constexpr Status kNteProviderNotFound = 0x8009001E;
inline constexpr Status kNteInvalidHandle = 0x80090026;
inline constexpr Status kNteInvalidParameter = 0x80090027;
inline constexpr Status kNteBufferTooSmall = 0x80090028;
inline constexpr Status kNteNotSupported = 0x80090029;
inline constexpr Status kNteDeviceNotReady = 0x80090030;
/// The end of a certificate search.
inline constexpr Status kCryptNotFound = 0x80092004;

/// Store locations.
inline constexpr std::uint32_t kCertSystemStoreCurrentUser = 0x10000;
inline constexpr std::uint32_t kCertSystemStoreLocalMachine = 0x20000;
/// `CertOpenStore` provider: a system store by name.
inline constexpr std::uint32_t kCertStoreProvSystem = 10;
inline constexpr std::uint32_t kCertCloseStoreForceFlag = 1;
/// Encodings.
inline constexpr std::uint32_t kX509AsnEncoding = 1;
inline constexpr std::uint32_t kX509Pkcs7Encoding = 0x10001;
/// Find types of `CertFindCertificateInStore`.
inline constexpr std::uint32_t kCertFindAny = 0;
inline constexpr std::uint32_t kCertFindSHA1Hash = 0x10000;
inline constexpr std::uint32_t kCertFindKeyIdentifier = 0xF0000;
inline constexpr std::uint32_t kCertFindIssuerStr = 0x80004;
/// Key-usage bits of the first byte.
inline constexpr std::uint8_t kKeyUsageDigitalSignature = 0x80;
inline constexpr std::uint8_t kKeyUsageCertSign = 0x04;
inline constexpr std::uint8_t kKeyUsageCRLSign = 0x02;
/// `CryptAcquireCertificatePrivateKey`: cache in the context, silent, CNG keys only.
inline constexpr std::uint32_t kAcquireFlags = 0x40041;
/// The key-role value that marks a key of the newer key storage; legacy keys carry 1 (exchange) or 2 (signature).
inline constexpr std::uint32_t kCertNcryptKeySpec = 0xFFFFFFFF;
/// `NCryptOpenKey`: a machine key.
inline constexpr std::uint32_t kNcryptMachineKeyFlag = 0x20;
/// `CertGetCertificateChain` engines and flags.
inline constexpr std::uint32_t kChainEngineCurrentUser = 0;
inline constexpr std::uint32_t kChainEngineLocalMachine = 1;
inline constexpr std::uint32_t kChainFlags = 0x80002004;
inline constexpr std::uint32_t kChainParaSize = 80;
/// `NCryptSignHash` flags.
inline constexpr std::uint32_t kBcryptPadPkcs1 = 0x02;
inline constexpr std::uint32_t kBcryptPadPss = 0x08;
/// With PSS on the platform provider: sign with the provider's own salt length, not the one asked for.
inline constexpr std::uint32_t kNcryptTpmPadPssIgnoreSalt = 0x20;
/// "Impl Type" values.
inline constexpr std::uint32_t kNcryptImplHardwareFlag = 1;
inline constexpr std::uint32_t kNcryptImplSoftwareFlag = 2;
/// "PSS Salt Size" values of the platform provider.
inline constexpr std::uint32_t kTpmPssSaltSizeUnknown = 0;
inline constexpr std::uint32_t kTpmPssSaltSizeMaximum = 1;
inline constexpr std::uint32_t kTpmPssSaltSizeHashSize = 2;
/// Public-key blob magics.
inline constexpr std::uint32_t kRsaPublicMagic = 0x31415352;
inline constexpr std::uint32_t kEcdsaP256PublicMagic = 0x31534345;
inline constexpr std::uint32_t kEcdsaP384PublicMagic = 0x33534345;
inline constexpr std::uint32_t kEcdsaP521PublicMagic = 0x35534345;

/// Provider names.
inline constexpr const char* kPlatformProvider = "Microsoft Platform Crypto Provider";
inline constexpr const char* kSoftwareProvider = "Microsoft Software Key Storage Provider";

/// One certificate of a store. Contexts are shared: the store, a search and its caller may all hold one.
struct CertContext {
    /// DER bytes.
    std::string encoded;
    /// The store it was found in (its own store, used as additional store by chain building).
    Handle store = 0;
    /// The implementation's own record of it.
    std::shared_ptr<void> impl;
};
using CertContextPtr = std::shared_ptr<CertContext>;

/// The find parameter: a hash blob (SHA-1, key identifier) or a wide text (issuer), as the find type needs.
struct FindParam {
    std::string blob;
    std::u16string text;
};

/// What `CryptAcquireCertificatePrivateKey` gives.
struct AcquiredKey {
    Handle key = 0;
    std::uint32_t keySpec = 0;
    /// The caller must free the handle (it was not cached in the context).
    bool callerMustFree = false;
};

/// The simple chains of a chain context, each leaf first.
struct ChainContext {
    std::vector<std::vector<CertContextPtr>> chains;
};
using ChainContextPtr = std::shared_ptr<ChainContext>;

/// Padding information of `NCryptSignHash`: none (ECDSA), PKCS #1 v1.5 with a hash name, or PSS with a hash
/// name and a salt length.
struct SignPadding {
    enum class Kind { None, Pkcs1, Pss };
    Kind kind = Kind::None;
    std::u16string algId;
    std::uint32_t saltLength = 0;
};

/// A status call's result: the status and the size it reports (needed or written).
struct SizedStatus {
    Status status = kStatusSuccess;
    std::uint32_t size = 0;
};

/// A file's existence and modification time.
struct FileStat {
    bool exists = false;
    base::Time modTime;
};

/// The certificate-store, key-storage and host operations. Every operation is safe for concurrent use.
class Crypto {
  public:
    virtual ~Crypto() = default;

    // --- certificate stores

    /// Opens the system store storeName of the location in flags; an error naming the cause otherwise.
    virtual base::Result<Handle> CertOpenStore(std::uint32_t storeProvider, std::uint32_t encoding, std::uint32_t flags,
                                               const std::u16string& storeName) = 0;
    virtual base::Error CertCloseStore(Handle store, std::uint32_t flags) = 0;
    /// The next certificate after prev that matches; an error with status kCryptNotFound at the end (see
    /// `IsCryptNotFound`). The caller's reference to prev is released by the caller, not here.
    virtual base::Result<CertContextPtr> CertFindCertificateInStore(Handle store, std::uint32_t encoding,
                                                                    std::uint32_t flags, std::uint32_t findType,
                                                                    const FindParam& param,
                                                                    const CertContextPtr& prev) = 0;
    /// The key-usage bits (first byte; 0 without a key-usage extension).
    virtual std::uint8_t CertGetIntendedKeyUsage(std::uint32_t encoding, const CertContext& cert) = 0;
    /// The private key the certificate names; nullopt when there is none that can be acquired.
    virtual std::optional<AcquiredKey> CryptAcquireCertificatePrivateKey(const CertContextPtr& cert,
                                                                         std::uint32_t flags) = 0;
    virtual base::Result<ChainContextPtr> CertGetCertificateChain(std::uint32_t engine, const CertContextPtr& cert,
                                                                  Handle additionalStore, std::uint32_t paraSize,
                                                                  std::uint32_t flags) = 0;
    virtual void CertFreeCertificateChain(const ChainContextPtr& chain) = 0;
    /// Releases the context's cached key, if any.
    virtual void CertFreeCertificateContext(const CertContextPtr& cert) = 0;

    // --- key storage

    virtual Status NCryptOpenStorageProvider(Handle* provider, const std::u16string& name, std::uint32_t flags) = 0;
    virtual Status NCryptFreeObject(Handle object) = 0;
    virtual Status NCryptOpenKey(Handle provider, Handle* key, const std::u16string& keyName,
                                 std::uint32_t legacyKeySpec, std::uint32_t flags) = 0;
    /// With no output (null) the needed size; otherwise the value into out[0..outSize).
    virtual SizedStatus NCryptGetProperty(Handle object, const std::u16string& property, std::uint8_t* out,
                                          std::uint32_t outSize, std::uint32_t flags) = 0;
    virtual SizedStatus NCryptExportKey(Handle key, Handle exportKey, const std::u16string& blobType, std::uint8_t* out,
                                        std::uint32_t outSize, std::uint32_t flags) = 0;
    virtual SizedStatus NCryptSignHash(Handle key, const SignPadding* padding, const std::uint8_t* digest,
                                       std::uint32_t digestSize, std::uint8_t* out, std::uint32_t outSize,
                                       std::uint32_t flags) = 0;

    // --- host

    /// "AppData" or "ProgramData": the folder; empty when unknown.
    virtual std::string Getenv(const std::string& name) = 0;
    /// The current user's name and security identifier text.
    virtual base::Result<std::pair<std::string, std::string>> CurrentUser() = 0;
    virtual FileStat Stat(const std::string& path) = 0;
    /// The entry names of a directory, sorted; an error when it cannot be listed.
    virtual base::Result<std::vector<std::string>> ReadDirNames(const std::string& dir) = 0;
};
using CryptoPtr = std::shared_ptr<Crypto>;

/// The process-wide implementation: the file-backed one rooted at `CertStoreRoot()` unless replaced.
CryptoPtr CurrentCrypto();
/// Replaces it (tests); null restores the file-backed one.
void SetCurrentCrypto(CryptoPtr crypto);

/// The platform error of a status, for the %v of the messages ("NTE_BAD_KEYSET (0x80090016)" form).
base::Error StatusError(Status status);
/// A search error that only marks the end of the matches.
bool IsCryptNotFound(const base::Error& err);
/// The error `CertFindCertificateInStore` returns at the end of the matches.
base::Error CryptNotFoundError();

/// UTF-8 to UTF-16; nullopt when text is not UTF-8 or holds a zero character.
std::optional<std::u16string> ToUTF16(std::string_view text);
/// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string FromUTF16(std::u16string_view text);

}  // namespace kelvane::platform
