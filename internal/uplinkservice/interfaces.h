#pragma once

// What an uplink connection holds besides its configuration: the token validator and the realm's discovery
// source, as the interfaces the connection needs of them, and the client certificate source.

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/url.h"
#include "internal/clientcert/clientcert.h"
#include "internal/uplinkservicething/features/uplinkfeature/model/uplink_connection.h"

namespace kelvane::uplinkservice {

/// Checks the bearer tokens of tunnelled requests against a realm's key set and an uplink's channel rules.
/// Safe for concurrent use.
class JwtResolver {
  public:
    virtual ~JwtResolver() = default;
    /// The channel the token of authorization (the "Authorization" header value) grants for url, or why not.
    virtual base::Result<model::ChannelInfo> IsAuthorized(const std::string& authorization, const base::Url* url) = 0;
    [[nodiscard]] virtual bool IsJwksUrlSet() = 0;
    /// The realm's key-set URL; empty: none, every token is refused.
    virtual void SetJwksUrl(const std::string& url) = 0;
    /// New channel rules; none: every request is refused as not configured.
    virtual void SetRules(const std::optional<model::Rules>& rules) = 0;
    /// Ends the validator's tasks; it is not used afterwards.
    virtual void Stop() = 0;
};
using JwtResolverPtr = std::shared_ptr<JwtResolver>;

/// The two members of a realm's discovery document that an uplink uses.
struct RealmRecord {
    std::string JwksUri;
    std::string AuthorizationEndpoint;
};

/// The realm's discovery document, fetched on each call.
class RealmConfig {
  public:
    virtual ~RealmConfig() = default;
    virtual base::Result<RealmRecord> Get(const std::string& realm) = 0;
};
using RealmConfigPtr = std::shared_ptr<RealmConfig>;

/// The TLS client certificate of the connector, loaded afresh on each connection attempt.
using ClientCertProviderPtr = std::shared_ptr<const clientcert::ClientCertProvider>;

/// The uplink connection as the uplink service drives it. The three calls are serialised by the connection.
class UplinkConnection {
  public:
    virtual ~UplinkConnection() = default;
    /// Starts the connection loop when the configuration is enabled; fails when a loop exists already.
    virtual base::Error Connect() = 0;
    /// Stops the loop, if any, and waits until it has ended.
    virtual void Disconnect() = 0;
    /// Makes cfg current, cutting what the change requires, and starts a loop when one is wanted.
    virtual base::Error Update(const model::UplinkConnection& cfg) = 0;
};
using UplinkConnectionPtr = std::shared_ptr<UplinkConnection>;

}  // namespace kelvane::uplinkservice
