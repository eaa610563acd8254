#pragma once

// Signing keys of the test realm and compact JWS signing with them.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "net/tls_config.h"

namespace kelvane::testrealm {

/// Every algorithm the realm has a key for.
const std::vector<std::string>& Algorithms();

/// A private signing key for one JWS algorithm.
struct SigningKey {
    std::string alg;
    std::string kid;
    net::PKeyPtr key;

    /// The public JWK ("kty", "kid", "alg", "use" and the key's public members).
    [[nodiscard]] base::json::Value PublicJwk() const;
    /// headerJson and payloadJson as a compact JWS signed with this key (header and payload used as given).
    [[nodiscard]] std::string Sign(std::string_view headerJson, std::string_view payloadJson) const;
    /// The signature alone of signingInput (raw bytes; ES as R‖S).
    [[nodiscard]] std::string SignBytes(std::string_view signingInput) const;
};

/// A fresh key for alg (RSA 2048 for RS/PS, the algorithm's curve for ES, Ed25519 for EdDSA); aborts for an
/// algorithm outside `Algorithms`.
SigningKey GenerateSigningKey(const std::string& alg, std::string kid);

/// The standard header {"alg", "kid", "typ": "JWT"} of key.
std::string StandardHeader(const SigningKey& key);

}  // namespace kelvane::testrealm
