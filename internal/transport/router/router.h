#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "internal/transport/connection/dialer.h"
#include "internal/transport/router/handler/default_handler.h"
#include "internal/transport/router/handler/settings.h"
#include "net/http/http.h"

namespace kelvane::router {

/// What a router is built with besides its targets: the handlers' settings (http-dump option, exchange
/// time-out, stream deadline) and the target clients' pool settings.
struct Config {
    handler::Settings handler;
    handler::TargetClientSettings client;
};

using Option = std::function<void(Config&)>;

/// The http-dump option: request heads are logged at Debug with their credentials masked.
Option WithHTTPDump(bool on);
/// The exchange time-out of both handlers (15 s).
Option WithExchangeTimeout(std::chrono::nanoseconds d);
/// The deadline of a CONNECT stream (365 days).
Option WithStreamDeadline(std::chrono::nanoseconds d);
/// How long a request waits for a free pooled connection to its target (30 s).
Option WithPoolWait(std::chrono::nanoseconds d);
/// How long an idle pooled connection is kept (60 s).
Option WithIdleTimeout(std::chrono::nanoseconds d);
/// How long a client may take nothing of an answer, or a CONNECT tunnel side move nothing (60 s).
Option WithSilenceTimeout(std::chrono::nanoseconds d);
/// Pooled connections per target (5).
Option WithMaxConnections(int n);

/// Prepares each request that came through the tunnel for its local target and picks its handler. One per
/// uplink connection; its maps do not change after construction, so `Handler` may run on many request tasks
/// at once (it changes only the request it is given).
class Router {
  public:
    Router(connection::DialerPtr dialer, std::map<std::string, base::Url> targets, Config config);

    /// Rewrites credentials, path, Host, Origin, Referer and the X- headers of req for the target named name
    /// and returns a `ConnectHandler` for CONNECT requests, else a `DefaultHandler` (the request without its
    /// upgrade, `removeUpgrade`). Fails with
    /// "request must not be nil", "target '%s' not found in list of defined targets in uplink config", or the
    /// parse error of an unusable Origin or Referer header.
    base::Result<http::HandlerPtr> Handler(http::Request* req, const std::string& name) const;

  private:
    [[nodiscard]] http::HandlerPtr newConnectHandler(const base::Url& url) const;

    connection::DialerPtr dialer_;
    std::map<std::string, std::shared_ptr<handler::TargetClient>> clients_;
    // One forwarding handler per target, shared by its requests (it keeps no state of its own).
    std::map<std::string, http::HandlerPtr> defaultHandlers_;
    // One CONNECT handler per target for the requests that name no target of their own (it keeps no state of its
    // own either).
    std::map<std::string, http::HandlerPtr> connectHandlers_;
    std::map<std::string, base::Url> targets_;
    Config config_;
};

using RouterPtr = std::shared_ptr<Router>;

/// A router with one target client per target (address `HostNameWithPort` of its URL, TLS for "https",
/// dialled through dialer without TLS configuration).
RouterPtr NewRouter(connection::DialerPtr dialer, std::map<std::string, base::Url> targets,
                    const std::vector<Option>& opts = {});

}  // namespace kelvane::router
