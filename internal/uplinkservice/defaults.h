#pragma once

#include <memory>
#include <vector>

#include "internal/clientcert/clientcert.h"
#include "internal/jwt/jwt.h"
#include "internal/oidc/oidc.h"
#include "internal/uplinkservice/uplink_connection.h"

namespace kelvane::uplinkservice {

/// Token validators of the program (`NewJwtValidator` with no key-set URL) with the given options.
JwtResolverFactory JwtValidatorFactory(std::vector<jwt::Option> options = {});
/// The realm discovery of the program as an uplink's realm source.
RealmConfigPtr NewRealmConfig(std::shared_ptr<const oidc::realmConfig> realm);

/// The program's trusted roots: `TrustedCerts` over the shared certificate stores of the default providers.
TrustedRootsFunc defaultTrustedRoots();

/// The process-wide certificate stores: the cached ones, or (when none are cached, or with reload after
/// closing them) those `CertStoreFactory` opens for providers. All uplinks share them.
clientcert::CertStores GetCertStores(const std::vector<std::string>& providers, bool reload);
/// Closes every cached store (a failure is logged on the default logger) and empties the cache.
void CloseCertStores();

}  // namespace kelvane::uplinkservice
