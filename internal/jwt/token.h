#pragma once

// Splitting a compact JWS into its parts, and parsing it with signature and time-claim checks.

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/shared_mutex.h"
#include "base/time.h"
#include "internal/jwt/jws.h"

namespace kelvane::jwt {

/// The JOSE header members the validator reads.
struct TokenHeader {
    std::string typ;
    std::string kid;
    std::string alg;
    /// The header names critical extensions ("crit"); none is understood, so such a token never verifies.
    bool crit = false;
};

/// The longest token taken; longer ones are refused before any decoding.
inline constexpr std::size_t kMaxTokenSize = 64 * 1024;

/// Headers that passed the checks of `decomposeToken`, by their encoded segment: a realm signs every token of
/// a key with the same header, so most tokens need not decode theirs again. A few slots, reused in turn, so
/// hostile headers cannot make it grow. Thread safe.
class HeaderMemo {
  public:
    [[nodiscard]] std::optional<TokenHeader> Find(std::string_view segment) const;
    void Add(std::string_view segment, const TokenHeader& header);

  private:
    static constexpr std::size_t kSlots = 16;
    struct slot {
        std::string segment;
        TokenHeader header;
    };
    mutable base::SharedMutex mu_;
    std::vector<slot> slots_;
    std::size_t next_ = 0;
};

/// What `decomposeToken` finds: the trusted key for the token, its header and its payload segment (still
/// encoded; a view into the token).
struct DecomposedToken {
    net::PKeyPtr key;
    TokenHeader header;
    std::string_view payload;
};

/// Checks the token's header and finds its trusted key in keys (null: no set). Errors, in order of the checks:
/// "the authorization header not present" (empty), "the authorization header is not valid" (fewer than three
/// dot-separated segments, or longer than kMaxTokenSize), "the authorization header format mismatch" (header not
/// unpadded URL-safe base64), "the authorization header can not be parsed: %s" (not a JSON object), "the authorization
/// header field type not defined" ("typ" not exactly "JWT"), "the authorization header invalid" (empty "kid" or "alg"),
/// "unable to validate token. No trusted keys set", "jwt token not accepted, key with id %s, algorithm %s is
/// not recognized as trusted issuer" (no key with exactly that id whose declared algorithm equals "alg"
/// without regard to case). The texts carry no part of the token beyond kid and alg.
/// With memo, a header seen before is taken from it (the checks are the same function of the same text).
base::Result<DecomposedToken> decomposeToken(std::string_view token, const JwkSet* keys, HeaderMemo* memo = nullptr);

/// The key lookup of `decomposeToken` alone, for a header already checked: the first key of keys with exactly
/// the header's kid whose declared algorithm equals its alg without regard to case, or the "jwt token not
/// accepted, ..." error.
base::Result<net::PKeyPtr> findTrustedKey(const JwkSet& keys, const TokenHeader& header);

/// A verified token: its header and claims parsed once, and the expiry when it has one.
struct ParsedToken {
    TokenHeader header;
    base::json::Value claims;
    std::optional<base::Time> expiry;
};

/// Parses token (three segments, nothing else; header as `decomposeToken` read it) with verification of its
/// signature by key under the header's "alg", "crit" refused, and the time claims "exp", "nbf" and "iat" (numbers of
/// seconds, integral or not, within years 1970 to 9999) checked against now with the tolerance skew. Errors (to be
/// wrapped in `errorTokenParsing`): "token is malformed: ...", "token is unverifiable: ...", "token signature is
/// invalid:
/// ...", "token has invalid claims: token is expired (exp)", "... token is not valid yet (nbf)", "... token
/// used before issued (iat)".
base::Result<ParsedToken> parseToken(std::string_view token, const TokenHeader& header, EVP_PKEY* key, base::Time now,
                                     base::Duration skew);

}  // namespace kelvane::jwt
