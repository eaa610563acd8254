#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace kelvane::proxy {

/// The proxy settings of this machine, read once from the process environment (or given by a test).
struct Environment {
    std::string httpsProxy;  ///< https_proxy, else HTTPS_PROXY
    std::string httpProxy;   ///< http_proxy, else HTTP_PROXY
    std::string noProxy;     ///< no_proxy, else NO_PROXY

    /// The process environment now; the lower-case form of a variable wins over the upper-case one.
    static Environment FromProcess();
};

/// The system's proxy discovery: which proxy applies to a target URL. Safe for concurrent use.
class Discovery {
  public:
    virtual ~Discovery() = default;
    /// The proxy for an http target URL text: a URL, none (direct), or an error for a malformed setting.
    virtual base::Result<std::optional<base::Url>> HTTPProxy(std::string_view targetURL) const = 0;
    /// The same for an https target.
    virtual base::Result<std::optional<base::Url>> HTTPSProxy(std::string_view targetURL) const = 0;
};
using DiscoveryPtr = std::shared_ptr<const Discovery>;

/// A discovery following the host convention: https targets use httpsProxy, http targets httpProxy; a proxy
/// setting without a scheme means "http://"; a target that no_proxy names goes direct. no_proxy is a list
/// separated by commas or blanks of "*" (every host), IP addresses, CIDR ranges and host names with an
/// optional leading "." or "*." and an optional ":port"; a name matches itself and its subdomains, a name with
/// a leading dot only its subdomains. Loopback addresses are not exempt unless no_proxy names them.
DiscoveryPtr NewEnvironmentDiscovery(Environment env);

}  // namespace kelvane::proxy
