#include "internal/uplinkservice/resource_metadata.h"

namespace kelvane::uplinkservice {

ResourceMetadata NewResourceMetadata(const RealmRecord& realm) {
    ResourceMetadata m;
    m.AuthorizationServers = {realm.AuthorizationEndpoint};
    m.JwksUri = realm.JwksUri;
    m.BearerMethodsSupported = {"header"};
    m.ResourceSigningAlgValuesSupported = {"ES256", "ES384", "ES512", "RS256", "RS384", "RS512"};
    return m;
}

}  // namespace kelvane::uplinkservice
