#pragma once

#include "internal/uplinkservice/uplink_connection.h"

namespace kelvane::uplinkservice {

/// The program's token validator for an uplink: `NewJwtValidator` with no key-set URL.
JwtResolverFactory defaultJwtResolverFactory();
/// The program's trusted roots: `TrustedCerts` over the shared certificate stores of the default providers.
TrustedRootsFunc defaultTrustedRoots();

}  // namespace kelvane::uplinkservice
