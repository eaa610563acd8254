#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "internal/uplinkservice/interfaces.h"

namespace kelvane::uplinkservice {

/// The path of the protected-resource metadata answer, which needs no token.
inline constexpr std::string_view kProtectedResourcePath = "/.well-known/oauth-protected-resource";

/// The protected-resource metadata document (RFC 9728). Every member is left out when empty.
struct ResourceMetadata {
    std::string Audience;
    std::vector<std::string> AuthorizationServers;
    std::string JwksUri;
    std::vector<std::string> ScopesProvided;
    std::vector<std::string> BearerMethodsSupported;
    std::vector<std::string> ResourceSigningAlgValuesSupported;
    std::vector<std::string> ResourceEncryptionAlgValuesSupported;
    std::vector<std::string> ResourceEncryptionEncValuesSupported;
    std::string ResourceDocumentation;
    std::string ResourcePolicyUri;
    std::string ResourceTosUri;
};

/// The document of a realm: its authorization endpoint as the one server, its key-set URL, bearer tokens in
/// the header, and the signature algorithms tokens may use.
ResourceMetadata NewResourceMetadata(const RealmRecord& realm);

constexpr std::string_view JsonName(const ResourceMetadata*) { return "ResourceMetadata"; }
constexpr auto JsonFields(const ResourceMetadata*) {
    using base::json::IfSet;
    using M = ResourceMetadata;
    return std::make_tuple(IfSet("audience", &M::Audience), IfSet("authorization_servers", &M::AuthorizationServers),
                           IfSet("jwks_uri", &M::JwksUri), IfSet("scopes_provided", &M::ScopesProvided),
                           IfSet("bearer_methods_supported", &M::BearerMethodsSupported),
                           IfSet("resource_signing_alg_values_supported", &M::ResourceSigningAlgValuesSupported),
                           IfSet("resource_encryption_alg_values_supported", &M::ResourceEncryptionAlgValuesSupported),
                           IfSet("resource_encryption_enc_values_supported", &M::ResourceEncryptionEncValuesSupported),
                           IfSet("resource_documentation", &M::ResourceDocumentation),
                           IfSet("resource_policy_uri", &M::ResourcePolicyUri),
                           IfSet("resource_tos_uri", &M::ResourceTosUri));
}

}  // namespace kelvane::uplinkservice
