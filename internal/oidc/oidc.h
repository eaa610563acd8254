#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "net/tls_config.h"

namespace kelvane::oidc {

/// The time-out of the whole discovery exchange (connection, request, answer).
inline constexpr base::Duration kDiscoveryTimeout = std::chrono::seconds(5);
/// The largest discovery document read.
inline constexpr std::size_t kMaxDocumentSize = 1 << 20;

/// The two members of a realm's discovery document that the connector uses; either may be empty.
struct OIDCConfiguration {
    std::string JwksUri;
    std::string AuthorizationEndpoint;
};

constexpr std::string_view JsonName(const OIDCConfiguration*) { return "OIDCConfiguration"; }
constexpr auto JsonFields(const OIDCConfiguration*) {
    using base::json::Always;
    return std::make_tuple(Always("jwks_uri", &OIDCConfiguration::JwksUri),
                           Always("authorization_endpoint", &OIDCConfiguration::AuthorizationEndpoint));
}

struct Settings {
    base::Duration timeout = kDiscoveryTimeout;
    /// Roots trusted besides the system's (tests trust their own realm this way).
    std::vector<net::X509Ptr> trustedRoots;
    std::size_t bodyLimit = kMaxDocumentSize;
};
using Option = std::function<void(Settings&)>;
Option WithTimeout(base::Duration d);
Option WithTrustedRoots(std::vector<net::X509Ptr> roots);
/// The largest document read; a longer one fails as a body that cannot be read.
Option WithBodyLimit(std::size_t bytes);

/// Realm discovery: fetches a realm's discovery document on every call (nothing is cached). Stateless apart
/// from its settings; safe for concurrent use.
class realmConfig {
  public:
    explicit realmConfig(const std::vector<Option>& options = {});

    /// The realm's key-set URL and authorization endpoint, read from GET realm + "/" +
    /// ".well-known/openid-configuration" (a realm ending in "/" gives two slashes). The first call makes the
    /// process's shared transport (`http1::DefaultTransport`) dial through `proxy::DialTCP`, so every later
    /// fetch in the process (the key sets among them) follows the machine's web proxy. The answer's status
    /// is not looked at: any body that parses is used. Errors: "invalid realm URL %s" (not https, nothing
    /// sent), the exchange's error unchanged (network, TLS, proxy, time-out), "failed to parse response body
    /// %w" (reading the body; a body above the limit), "failed to unmarshal response %w" (not a JSON object
    /// of the expected shape).
    [[nodiscard]] base::Result<OIDCConfiguration> Get(const std::string& realm) const;

  private:
    Settings settings_;
};

/// A realm discovery with the given settings.
std::shared_ptr<realmConfig> NewRealmConfig(const std::vector<Option>& options = {});

}  // namespace kelvane::oidc
