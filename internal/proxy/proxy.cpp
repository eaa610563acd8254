#include "internal/proxy/proxy.h"

#include <mutex>
#include <utility>

#include "base/sprintf.h"
#include "net/hostport.h"
#include "net/tcp_conn.h"
#include "net/tls_conn.h"

namespace kelvane::proxy {
namespace {

// The TLS client side over conn with config; the handshake runs under timeout (or the configuration's own
// limit when it has one). conn is closed when the handshake fails.
base::Result<net::ConnPtr> tlsClient(const net::ConnPtr& conn, net::TlsConfig config, base::Duration timeout) {
    if (config.handshakeTimeout.count() == 0) {
        config.handshakeTimeout = timeout;
    }
    auto tls = net::TlsConn::Client(conn, config);
    if (!tls.ok()) {
        conn->Close();
        return tls.error();
    }
    if (base::Error err = (*tls)->Handshake()) {
        (*tls)->Close();
        return err;
    }
    return net::ConnPtr(*tls);
}

// The configuration for a session with host: the caller's, with host as the server name when it names none.
net::TlsConfig forHost(const net::TlsConfig& config, std::string_view address) {
    net::TlsConfig c = config;
    if (c.serverName.empty()) {
        auto hp = net::SplitHostPort(address);
        c.serverName = hp.ok() ? hp->first : std::string(address);
    }
    return c;
}

}  // namespace

base::Result<net::ConnPtr> dialer::Dial(std::string_view network, std::string_view address) const {
    if (network != "tcp") {
        return base::Errorf("dial %s: unknown network %s", network, network);
    }
    auto conn = net::DialTCP(address, timeout_);
    if (!conn.ok()) {
        return conn.error();
    }
    if (!tls_) {
        return net::ConnPtr(*conn);
    }
    return tlsClient(*conn, forHost(*tls_, address), timeout_);
}

base::Result<net::ConnPtr> webProxy::Dial(std::string_view network, std::string_view address) const {
    auto dialed = forward_->Dial(network, host_);
    if (!dialed.ok()) {
        return base::Errorf("failed to connect to proxy. %w", dialed.error());
    }
    net::ConnPtr conn = *dialed;
    if (base::Error err = conn->SetWriteDeadline(net::DeadlineIn(connectTimeout_))) {
        conn->Close();
        return err;
    }
    std::string request = base::Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", address, address);
    if (net::IoResult w = net::WriteAll(*conn, request); w.err) {
        conn->Close();
        return base::Errorf("failed to send connect request to proxy. %w", w.err);
    }
    if (base::Error err = conn->SetReadDeadline(net::DeadlineIn(connectTimeout_))) {
        conn->Close();
        return err;
    }
    auto head = ReadAnswerHead(*conn, headLimit_);
    if (!head.ok()) {
        conn->Close();
        return base::Errorf("failed to read connect request proxy response. %w", head.error());
    }
    if (head->status == 200) {
        // A 200 answer to CONNECT has no body: what follows the head belongs to the tunnel.
        return conn;
    }
    std::string body = ReadAnswerBody(*conn, *head);
    conn->Close();
    return base::Errorf("failed to connect to proxy server. Status %d %s", head->status, body);
}

std::shared_ptr<dialer> newDialer(TlsConfigPtr tls, base::Duration timeout) {
    return std::make_shared<dialer>(std::move(tls), timeout);
}

base::Result<std::shared_ptr<webProxy>> newNetworkProxy(const base::Url& proxyURL, ContextDialerPtr forward,
                                                        base::Duration connectTimeout, std::size_t headLimit) {
    if (proxyURL.Scheme() != "http" && proxyURL.Scheme() != "https") {
        return base::Errorf("proxy: unknown scheme: %s", proxyURL.Scheme());
    }
    std::string host = proxyURL.Host();
    if (proxyURL.Port().empty()) {
        host += proxyURL.Scheme() == "https" ? ":443" : ":80";
    }
    return std::make_shared<webProxy>(std::move(host), std::move(forward), connectTimeout, headLimit);
}

Option WithDiscovery(DiscoveryPtr d) {
    return [d = std::move(d)](Settings& s) { s.discovery = d; };
}
Option WithDialTimeout(base::Duration d) {
    return [d](Settings& s) { s.dialTimeout = d; };
}
Option WithConnectTimeout(base::Duration d) {
    return [d](Settings& s) { s.connectTimeout = d; };
}
Option WithHeadLimit(std::size_t bytes) {
    return [bytes](Settings& s) { s.headLimit = bytes; };
}
Option WithProxyTLSConfig(TlsConfigPtr tls) {
    return [tls = std::move(tls)](Settings& s) { s.proxyTLS = tls; };
}

ProxyDialer::ProxyDialer(const std::vector<Option>& options) {
    for (const auto& o : options) {
        o(settings_);
    }
    if (!settings_.discovery) {
        settings_.discovery = NewEnvironmentDiscovery(Environment::FromProcess());
    }
    if (!settings_.proxyTLS) {
        // System roots, verification on, the proxy's own name (filled in per dial), no client certificate.
        settings_.proxyTLS = std::make_shared<const net::TlsConfig>();
    }
}

base::Result<base::Url> ProxyDialer::getProxy(const base::Url* target) const {
    if (target == nullptr) {
        return base::Error::New("unable to determine proxy for empty request");
    }
    base::Result<std::optional<base::Url>> found = std::optional<base::Url>();
    if (target->Scheme() == "http") {
        found = settings_.discovery->HTTPProxy(target->String());
    } else if (target->Scheme() == "https") {
        found = settings_.discovery->HTTPSProxy(target->String());
    } else {
        return base::Errorf("unsupported scheme %s", target->Scheme());
    }
    if (found.ok() && found->has_value() && ((*found)->Scheme() == "http" || (*found)->Scheme() == "https")) {
        return **found;
    }
    return base::Error::New("failed to get proxy for given url");
}

base::Result<std::optional<base::Url>> ProxyDialer::Proxy(const http::Request* req) const {
    if (req == nullptr) {
        return base::Error::New("req must not be nil");
    }
    auto p = getProxy(&req->url);
    if (!p.ok()) {
        return std::optional<base::Url>();
    }
    return std::optional<base::Url>(*p);
}

namespace {

// A host without port gets the port of its TLS use, in the caller's URL.
void addDefaultPort(base::Url& target, const TlsConfigPtr& tls) {
    if (target.Port().empty()) {
        target.SetHost(target.Host() + (tls ? ":443" : ":80"));
    }
}

}  // namespace

base::Result<net::ConnPtr> ProxyDialer::DialDirect(base::Url* target, const TlsConfigPtr& tls) const {
    if (target == nullptr) {
        return base::Error::New("target URI must not be nil");
    }
    addDefaultPort(*target, tls);
    const bool targetTLS = tls && target->Scheme() == "https";
    return newDialer(targetTLS ? tls : nullptr, settings_.dialTimeout)->Dial("tcp", target->Host());
}

base::Result<net::ConnPtr> ProxyDialer::DialTCP(base::Url* target, const TlsConfigPtr& tls) const {
    if (target == nullptr) {
        return base::Error::New("target URI must not be nil");
    }
    addDefaultPort(*target, tls);
    const bool targetTLS = tls && target->Scheme() == "https";
    auto proxyURL = getProxy(target);
    if (!proxyURL.ok()) {
        // No proxy applies: the connection is made directly.
        return DialDirect(target, tls);
    }
    auto forward = newDialer(proxyURL->Scheme() == "https" ? settings_.proxyTLS : nullptr, settings_.dialTimeout);
    auto wp = newNetworkProxy(*proxyURL, forward, settings_.connectTimeout, settings_.headLimit);
    if (!wp.ok()) {
        return wp.error();
    }
    auto tunnel = (*wp)->Dial("tcp", target->Host());
    if (!tunnel.ok() || !targetTLS) {
        return tunnel;
    }
    // The session with the target is made inside the tunnel, as on the direct path.
    return tlsClient(*tunnel, forHost(*tls, target->Host()), settings_.dialTimeout);
}

std::shared_ptr<const ProxyDialer> DefaultProxyDialer() {
    static const std::shared_ptr<const ProxyDialer> d = std::make_shared<const ProxyDialer>();
    return d;
}

base::Result<net::ConnPtr> DialTCP(base::Url* target, const TlsConfigPtr& tls) {
    return DefaultProxyDialer()->DialTCP(target, tls);
}

base::Result<std::optional<base::Url>> Proxy(const http::Request* req) { return DefaultProxyDialer()->Proxy(req); }

}  // namespace kelvane::proxy
