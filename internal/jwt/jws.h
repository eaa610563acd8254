#pragma once

// JWS signature verification on OpenSSL EVP with keys imported from a JWK set.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/tls_config.h"

namespace kelvane::jwt {

/// One public key of a key set.
struct Jwk {
    std::string kid;
    /// The declared algorithm ("RS256"...); empty when the key declares none (it then matches no token).
    std::string alg;
    std::string kty;
    net::PKeyPtr key;
};

/// A realm's key set, in document order. Immutable once made, so it is shared between requests.
struct JwkSet {
    std::vector<Jwk> keys;
};

/// Reads a JWK set document ({"keys": [...]}) with RSA ("n", "e"), EC (P-256, P-384, P-521: "x", "y") and OKP
/// (Ed25519: "x") public keys. A key that cannot be imported (unknown type or curve, bad base64, a point not on
/// its curve, private members) is skipped with a Warn line naming its position and the reason; only a document
/// that is not an object with a "keys" list fails.
base::Result<JwkSet> ParseJwkSet(std::string_view document);

/// Whether alg is one this verifier implements: RS256/384/512, PS256/384/512, ES256/384/512, EdDSA.
bool IsSupportedAlgorithm(std::string_view alg);

/// Verifies the signature sig (raw bytes, already base64-decoded) of signingInput ("header.payload") with key
/// for the JWS algorithm alg (exact spelling). The key's type must fit the algorithm (RSA for RS/PS, an EC key
/// on the algorithm's curve for ES, Ed25519 for EdDSA) and an ES signature must be exactly R‖S of the curve's
/// size; "none", HMAC and any other algorithm are refused. Errors: "token is unverifiable: ..." for an
/// algorithm or key that does not fit, "token signature is invalid: ..." for a signature that does not verify.
base::Error VerifySignature(std::string_view alg, EVP_PKEY* key, std::string_view signingInput, std::string_view sig);

}  // namespace kelvane::jwt
