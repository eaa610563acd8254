#pragma once

// Choosing the channel of a token: targets by path, claims by JSONPath, roles by rank.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/jsonpath.h"
#include "base/result.h"
#include "base/time.h"
#include "internal/uplinkservicething/features/uplinkfeature/model/uplink_connection.h"

namespace kelvane::jwt {

/// The name of the channel whose targets match path and whose claims the token body satisfies; among several,
/// the one with the highest-ranked role. Channels whose validity end lies before now are skipped. Errors:
/// "access denied - invalid configuration, access rules not set" (no rules), "access denied - no rules
/// defined" (empty rules), "access denied - expired. Access was allowed until %s" (only expired channels
/// matched; the latest end in RFC 3339), "access denied - no matching channel definition found".
base::Result<std::string> checkRoles(const std::optional<model::Rules>& rules, const base::json::Node& body,
                                     std::string_view path, base::Time now);

/// The same from the still encoded payload segment: also "token body is not BASE64 (RFC-4648) encoded: %v"
/// and "failed to parse token body" (logged with the body's length, never its text).
base::Result<std::string> checkRoles(const std::optional<model::Rules>& rules, std::string_view payloadSegment,
                                     std::string_view path, base::Time now);

/// Whether the body satisfies one of the claims (none: never).
bool hasRequiredClaims(const base::json::Node& body, const std::optional<std::vector<model::Claim>>& claims);

/// A claim's JSONPath result as a list of texts: strings split at every blank, lists of strings and strings
/// concatenated. Errors: "unexpected nested claim item type %T", "unexpected claim item type %T".
base::Result<std::vector<std::string>> parseClaimValues(const base::jsonpath::Match& value);

}  // namespace kelvane::jwt
