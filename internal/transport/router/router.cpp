#include "internal/transport/router/router.h"

#include "internal/transport/router/handler/connect_handler.h"
#include "internal/transport/router/handler/dump.h"
#include "internal/transport/router/log.h"
#include "internal/transport/router/steps.h"

namespace kelvane::router {

const logging::LoggerPtr& routerLog() {
    static const logging::LoggerPtr log = logging::NewLogger("Router");
    return log;
}

Option WithHTTPDump(bool on) {
    return [on](Config& c) { c.handler.httpDump = on; };
}
Option WithExchangeTimeout(std::chrono::nanoseconds d) {
    return [d](Config& c) { c.handler.exchangeTimeout = d; };
}
Option WithStreamDeadline(std::chrono::nanoseconds d) {
    return [d](Config& c) { c.handler.streamDeadline = d; };
}
Option WithPoolWait(std::chrono::nanoseconds d) {
    return [d](Config& c) { c.client.poolWait = d; };
}
Option WithIdleTimeout(std::chrono::nanoseconds d) {
    return [d](Config& c) { c.client.idleTimeout = d; };
}
Option WithSilenceTimeout(std::chrono::nanoseconds d) {
    return [d](Config& c) { c.handler.silenceTimeout = d; };
}
Option WithMaxConnections(int n) {
    return [n](Config& c) { c.client.maxConnections = n; };
}

Router::Router(connection::DialerPtr dialer, std::map<std::string, base::Url> targets, Config config)
    : dialer_(std::move(dialer)), targets_(std::move(targets)), config_(config) {
    for (const auto& [name, url] : targets_) {
        clients_[name] = handler::NewTargetClient(dialer_, url, config_.client);
        defaultHandlers_[name] = handler::NewDefaultHandler(clients_[name], config_.handler);
        connectHandlers_[name] = newConnectHandler(url);
    }
}

http::HandlerPtr Router::newConnectHandler(const base::Url& url) const {
    auto logger = logging::NewLogger("ConnectHandler", logging::LoggerDetails{"", url.Host()});
    return handler::NewConnectHandler(dialer_, logger, url, config_.handler);
}

RouterPtr NewRouter(connection::DialerPtr dialer, std::map<std::string, base::Url> targets,
                    const std::vector<Option>& opts) {
    Config config;
    for (const auto& opt : opts) {
        if (opt) {
            opt(config);
        }
    }
    return std::make_shared<Router>(std::move(dialer), std::move(targets), config);
}

base::Result<http::HandlerPtr> Router::Handler(http::Request* req, const std::string& name) const {
    if (req == nullptr) {
        return base::Error::New("request must not be nil");
    }
    if (config_.handler.httpDump) {
        logging::DefaultLogger()->Debugf("Router request: %s", handler::DumpRequestHead(*req));
    }
    moveXAuthToAuthHeader(*req);
    auto target = targets_.find(name);
    if (target == targets_.end()) {
        return base::Errorf("target '%s' not found in list of defined targets in uplink config", name);
    }
    if (auto err = handleXSRF(*req, &target->second); err) {
        return err;
    }
    removeXHeaders(*req);

    if (h2Method(*req) == "CONNECT") {
        routerLog()->Debugf("Use Connect handler for %s", req->url.String());
        // A stream may stay open for days: one handler per target, unless the request names its own.
        if (auto tcp = ConnectTCPTarget(*req)) {
            return newConnectHandler(*tcp);
        }
        return connectHandlers_.at(name);
    }
    removeUpgrade(*req);
    return defaultHandlers_.at(name);
}

}  // namespace kelvane::router
