#pragma once

// What a key storage provider does with a private key it holds, shared by the file-backed providers and the
// test fake: property encodings, public-key blobs and signatures with the providers' rules.

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"

namespace kelvane::platform {

/// A text property: UTF-16LE with its terminating zero.
std::vector<std::uint8_t> PropertyTextBytes(std::string_view text);
/// A number or handle property: little-endian.
std::vector<std::uint8_t> PropertyUint32Bytes(std::uint32_t v);
std::vector<std::uint8_t> PropertyUint64Bytes(std::uint64_t v);
/// The size of value, and value itself into out when there is one (`kNteBufferTooSmall` when it is short).
SizedStatus CopyPropertyOut(const std::vector<std::uint8_t>& value, std::uint8_t* out, std::uint32_t outSize);

/// "nistP256", "nistP384" or "nistP521" for an EC key on those curves; empty otherwise.
std::string CurveNameOf(EVP_PKEY* key);

/// The "RSAPUBLICBLOB" of an RSA key or the "ECCPUBLICBLOB" of a P-256, P-384 or P-521 key; nullopt for any
/// other pairing.
std::optional<std::vector<std::uint8_t>> PublicKeyBlob(EVP_PKEY* key, const std::string& blobType);

/// How a provider signs. The platform provider accepts `kNcryptTpmPadPssIgnoreSalt`, signs PSS only with
/// SHA-256 and with its own salt length (the hash size for `kTpmPssSaltSizeHashSize`, else the largest); a
/// request without that flag must ask for exactly that length.
struct ProviderRules {
    bool platform = false;
    std::uint32_t pssSaltSize = kTpmPssSaltSizeUnknown;
};

/// `NCryptSignHash` over a key: RSA with PKCS #1 v1.5 or PSS padding (flags and padding information must
/// agree, the digest must have the named hash's size), ECDSA (no padding, flags 0) as r‖s of the field's
/// width. Without out, the size the signature needs.
SizedStatus SignHashWithKey(EVP_PKEY* key, const ProviderRules& rules, const SignPadding* padding,
                            const std::uint8_t* digest, std::uint32_t digestSize, std::uint8_t* out,
                            std::uint32_t outSize, std::uint32_t flags);

/// The key-usage bits of a DER certificate (first byte; 0 without the extension or for bytes that do not parse).
std::uint8_t KeyUsageByte(std::string_view der);
/// Whether a DER certificate matches a find type: any, SHA-1 thumbprint, subject key identifier (the
/// extension, else the SHA-1 of the public key bits), or an issuer whose simple name form (attribute values
/// joined by ", ") contains the text ignoring ASCII case. False for other find types.
bool CertificateMatches(std::string_view der, std::uint32_t findType, const FindParam& param);
std::string SHA1Hash(std::string_view data);

}  // namespace kelvane::platform
