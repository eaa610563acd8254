#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "base/url.h"
#include "internal/proxy/proxy.h"
#include "internal/transport/tracking/measurable_conn.h"
#include "net/tls_config.h"

namespace kelvane::broker {

/// Time allowed for writing the upgrade request, and again for reading the broker's answer head.
inline constexpr base::Duration kHandshakeTimeout = std::chrono::seconds(15);
/// A tunnel that reads nothing for longer than this is closed by its metering wrapper.
inline constexpr base::Duration kStaleLimit = std::chrono::seconds(30);
/// The answer header that carries the URL under which the cloud reaches this uplink.
inline constexpr std::string_view kClientURLHeader = "video-broker-connection-url";

struct Settings {
    base::Duration handshakeTimeout = kHandshakeTimeout;
    base::Duration staleLimit = kStaleLimit;
    /// The proxy layer the broker is dialled through; the process's own when empty.
    std::shared_ptr<const proxy::ProxyDialer> proxyDialer;
    /// Further options of the metering wrapper, applied after the stale limit (tests shorten its tick).
    std::vector<tracking::Option> meteringOptions;
};
using Option = std::function<void(Settings&)>;
Option WithHandshakeTimeout(base::Duration d);
Option WithStaleLimit(base::Duration d);
Option WithProxyDialer(std::shared_ptr<const proxy::ProxyDialer> dialer);
Option WithMeteringOptions(std::vector<tracking::Option> options);

/// An established tunnel: the metered connection, positioned at the first byte of the broker's HTTP/2 client
/// preface, and the client URL the broker assigned.
struct Tunnel {
    tracking::MeasurableConnPtr conn;
    std::string clientURL;
};

/// Dials the video broker at endpoint (scheme "https" or "http" with a port), directly or through the
/// machine's web proxy, and asks it with the "h2c-reverse" upgrade to become the HTTP/2 client of the
/// connection. With tls the session is TLS: the configuration is changed in place (its own verification is
/// switched off and the broker certificate check, which honours the configuration's original wish to verify,
/// is installed as its peer check); without it the connection is plain. The write of the upgrade request and
/// the read of the answer head each have the handshake time-out; the connection is closed on every failure
/// after the dial. Errors: the dial error of the proxy layer unchanged, an I/O error or time-out,
/// "switching protocols header expected. Got %d", "expected client URL in response headers. %s",
/// "failed to reset timeout. %w".
base::Result<Tunnel> DialVideoBroker(const base::Url& endpoint, const std::shared_ptr<net::TlsConfig>& tls,
                                     const std::vector<Option>& options = {});

/// The part of `DialVideoBroker` after the dial: wraps the dialed connection in the metering connection, writes
/// the upgrade request and reads the answer head, each under the handshake time-out, and closes the connection
/// on every failure.
base::Result<Tunnel> upgradeTunnel(net::ConnPtr dialed, const base::Url& endpoint, const Settings& settings);

/// The upgrade request of endpoint as it goes on the wire, up to and including the empty line.
std::string upgradeRequest(const base::Url& endpoint);

/// Whether a certificate name pattern (a common name) matches host: case-insensitive, one trailing dot of the
/// host and a ":port" of either ignored, the same number of labels, and a first pattern label of exactly "*"
/// matching any one label, except when host is an IP address.
bool hostMatches(std::string_view pattern, std::string_view host);

/// The broker certificate check over the presented chain (DER, leaf first): the leaf is verified for server
/// authentication against roots (the system's when empty or null) with the further certificates as
/// intermediates and host as the name, matched against the subject alternative names only. When that fails
/// for the name alone and the leaf's common name matches host (`hostMatches`), a verification without a name
/// decides. Empty when accepted; the error names why not.
base::Error verifyBrokerCertificate(const std::vector<std::string>& rawCerts, const net::CertPool* roots,
                                    const std::string& host);

}  // namespace kelvane::broker
