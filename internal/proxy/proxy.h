#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "base/url.h"
#include "internal/proxy/answer.h"
#include "internal/proxy/discovery.h"
#include "net/conn.h"
#include "net/http/http.h"
#include "net/tls_config.h"

namespace kelvane::proxy {

/// The TLS settings of a dial; none for plain TCP.
using TlsConfigPtr = std::shared_ptr<const net::TlsConfig>;

/// The time-out of a TCP dial.
inline constexpr base::Duration kDialTimeout = std::chrono::seconds(10);
/// The time-out of writing the CONNECT request and of reading the proxy's answer.
inline constexpr base::Duration kConnectTimeout = std::chrono::seconds(30);

/// Makes a connection for one hop.
class ContextDialer {
  public:
    virtual ~ContextDialer() = default;
    /// Connects to address ("host:port") over network "tcp".
    virtual base::Result<net::ConnPtr> Dial(std::string_view network, std::string_view address) const = 0;
};
using ContextDialerPtr = std::shared_ptr<const ContextDialer>;

/// A direct hop: TCP with a time-out and, with a TLS configuration, the TLS handshake (under the same
/// time-out). A configuration that names no server gets the address's host as the name to send and check.
class dialer : public ContextDialer {
  public:
    dialer(TlsConfigPtr tls, base::Duration timeout) : tls_(std::move(tls)), timeout_(timeout) {}
    base::Result<net::ConnPtr> Dial(std::string_view network, std::string_view address) const override;

  private:
    TlsConfigPtr tls_;
    base::Duration timeout_;
};

/// A CONNECT tunnel through the web proxy at host, reached with forward.
class webProxy : public ContextDialer {
  public:
    webProxy(std::string host, ContextDialerPtr forward, base::Duration connectTimeout, std::size_t headLimit)
        : host_(std::move(host)),
          forward_(std::move(forward)),
          connectTimeout_(connectTimeout),
          headLimit_(headLimit) {}
    /// Dials the proxy, sends "CONNECT address HTTP/1.1" (no credentials) and reads the answer under the
    /// CONNECT time-out. On 200 the connection is the tunnel (both deadlines stay set; every byte after the
    /// answer head stays unread); on any other status the body is read and the dial fails with
    /// "failed to connect to proxy server. Status %d %s".
    base::Result<net::ConnPtr> Dial(std::string_view network, std::string_view address) const override;
    [[nodiscard]] const std::string& Host() const { return host_; }

  private:
    std::string host_;
    ContextDialerPtr forward_;
    base::Duration connectTimeout_;
    std::size_t headLimit_;
};

/// A direct dialer with the TLS configuration (or none) and the given time-out.
std::shared_ptr<dialer> newDialer(TlsConfigPtr tls, base::Duration timeout = kDialTimeout);
/// A tunnel maker for a proxy URL of scheme "http" or "https"; other schemes fail.
base::Result<std::shared_ptr<webProxy>> newNetworkProxy(const base::Url& proxyURL, ContextDialerPtr forward,
                                                        base::Duration connectTimeout = kConnectTimeout,
                                                        std::size_t headLimit = kDefaultHeadLimit);

struct Settings {
    /// The system's proxy discovery; the process environment read once when none is given.
    DiscoveryPtr discovery;
    base::Duration dialTimeout = kDialTimeout;
    base::Duration connectTimeout = kConnectTimeout;
    std::size_t headLimit = kDefaultHeadLimit;
    /// The TLS configuration of the hop to a proxy reached over https; by default the system roots and the
    /// proxy's name, no client certificate.
    TlsConfigPtr proxyTLS;
};
using Option = std::function<void(Settings&)>;
Option WithDiscovery(DiscoveryPtr d);
Option WithDialTimeout(base::Duration d);
Option WithConnectTimeout(base::Duration d);
Option WithHeadLimit(std::size_t bytes);
Option WithProxyTLSConfig(TlsConfigPtr tls);

/// Outgoing connections that follow the machine's proxy settings. Stateless apart from the discovery;
/// safe for concurrent use.
class ProxyDialer {
  public:
    explicit ProxyDialer(const std::vector<Option>& options = {});

    /// The proxy for target: by scheme "http" or "https" from the discovery. Fails with "unable to determine
    /// proxy for empty request" (no target), "unsupported scheme %s", or "failed to get proxy for given url"
    /// (no proxy, a malformed setting, or a proxy of another scheme).
    [[nodiscard]] base::Result<base::Url> getProxy(const base::Url* target) const;

    /// The proxy function of an HTTP client: "req must not be nil" without a request; otherwise the proxy URL
    /// or none (connect directly), never an error for a request.
    [[nodiscard]] base::Result<std::optional<base::Url>> Proxy(const http::Request* req) const;

    /// Connects to target, directly or through a CONNECT tunnel. A host without port gets ":443" when tls is
    /// given and ":80" otherwise, written back into *target. With tls and scheme "https" the result is a TLS
    /// session with the target on both paths (inside the tunnel when proxied); the hop to an https proxy uses
    /// the proxy's own TLS settings, never tls. Fails with "target URI must not be nil", the direct dial's
    /// error, or the tunnel errors of `webProxy::Dial`.
    [[nodiscard]] base::Result<net::ConnPtr> DialTCP(base::Url* target, const TlsConfigPtr& tls) const;
    /// `DialTCP` without asking the discovery: always the direct path (the port rule applies the same way).
    [[nodiscard]] base::Result<net::ConnPtr> DialDirect(base::Url* target, const TlsConfigPtr& tls) const;

    [[nodiscard]] const Settings& settings() const { return settings_; }

  private:
    Settings settings_;
};

/// The process's proxy layer, built from the environment on first use.
std::shared_ptr<const ProxyDialer> DefaultProxyDialer();

/// `ProxyDialer::DialTCP` of the process's proxy layer.
base::Result<net::ConnPtr> DialTCP(base::Url* target, const TlsConfigPtr& tls);
/// `ProxyDialer::Proxy` of the process's proxy layer.
base::Result<std::optional<base::Url>> Proxy(const http::Request* req);

}  // namespace kelvane::proxy
