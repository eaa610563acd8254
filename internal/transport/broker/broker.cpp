#include "internal/transport/broker/broker.h"

#include <string>
#include <utility>

#include "base/sprintf.h"
#include "internal/proxy/answer.h"
#include "internal/transport/utils/utils.h"
#include "logging/logger.h"
#include "net/conn.h"
#include "net/http1/client.h"

namespace kelvane::broker {

namespace {

const logging::LoggerPtr& logger() {
    static const logging::LoggerPtr l = logging::NewLogger("Video Broker Dialler");
    return l;
}

base::Url withoutUser(const base::Url& u) {
    base::Url out = u;
    out.ClearUser();
    return out;
}

// Query and fragment start at the first '?' or '#' of the text form: neither can appear unescaped before them.
std::string withoutQueryAndFragment(const std::string& text) { return text.substr(0, text.find_first_of("?#")); }

std::string requestHead(const std::string& method, const std::string& target, const std::string& host,
                        const http::Header& header) {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, values] : header) {
        for (const auto& v : values) {
            out.append(name).append(": ").append(v).append("\r\n");
        }
    }
    out += "\r\n";
    return out;
}

}  // namespace

Option WithHandshakeTimeout(base::Duration d) {
    return [d](Settings& s) { s.handshakeTimeout = d; };
}
Option WithStaleLimit(base::Duration d) {
    return [d](Settings& s) { s.staleLimit = d; };
}
Option WithProxyDialer(std::shared_ptr<const proxy::ProxyDialer> dialer) {
    return [dialer = std::move(dialer)](Settings& s) { s.proxyDialer = dialer; };
}
Option WithMeteringOptions(std::vector<tracking::Option> options) {
    return [options = std::move(options)](Settings& s) { s.meteringOptions = options; };
}

std::string upgradeRequest(const base::Url& endpoint) {
    std::string referer = withoutUser(endpoint).String();
    std::string origin = withoutQueryAndFragment(referer);
    http::Header header;
    header.Set("Upgrade", "h2c-reverse");
    header.Set("Connection", "Upgrade");
    header.Set("Accept", "*/*");
    header.Set("Referer", referer);
    header.Set("Origin", origin);
    header.Set("User-Agent", http1::kUserAgent);
    return requestHead("GET", "/", utils::HostName(endpoint), header);
}

base::Result<Tunnel> DialVideoBroker(const base::Url& endpoint, const std::shared_ptr<net::TlsConfig>& tls,
                                     const std::vector<Option>& options) {
    Settings settings;
    for (const auto& opt : options) {
        opt(settings);
    }
    logger()->Infof("Dialing Video Broker %s...", endpoint.Host());

    if (tls) {
        bool verify = !tls->insecureSkipVerify;
        tls->insecureSkipVerify = true;
        tls->verifyPeer = [verify, roots = tls->rootCAs, host = endpoint.Hostname()](
                              const std::vector<std::string>& rawCerts, const std::vector<net::X509Ptr>&) {
            if (!verify) {
                return base::Error();
            }
            return verifyBrokerCertificate(rawCerts, roots.get(), host);
        };
    }

    base::Url target = endpoint;
    auto dialed = settings.proxyDialer ? settings.proxyDialer->DialTCP(&target, tls) : proxy::DialTCP(&target, tls);
    if (!dialed.ok()) {
        return dialed.error();
    }
    return upgradeTunnel(std::move(dialed).value(), endpoint, settings);
}

base::Result<Tunnel> upgradeTunnel(net::ConnPtr dialed, const base::Url& endpoint, const Settings& settings) {
    std::vector<tracking::Option> metering{tracking::WithReconnectOnStalePing(settings.staleLimit)};
    metering.insert(metering.end(), settings.meteringOptions.begin(), settings.meteringOptions.end());
    tracking::MeasurableConnPtr conn = tracking::NewMeasurableConn(std::move(dialed), metering);
    logger()->Debugf("Video Broker address %s", conn->RemoteAddr().String());

    auto fail = [&conn](base::Error err) -> base::Result<Tunnel> {
        conn->Close();
        return err;
    };

    if (base::Error err = conn->SetDeadline(net::DeadlineIn(settings.handshakeTimeout))) {
        return fail(err);
    }
    std::string request = upgradeRequest(endpoint);
    if (auto w = net::WriteAll(*conn, request); w.err) {
        return fail(w.err);
    }
    if (base::Error err = conn->SetDeadline(net::DeadlineIn(settings.handshakeTimeout))) {
        return fail(err);
    }
    auto head = proxy::ReadAnswerHead(*conn);
    if (!head.ok()) {
        return fail(head.error());
    }
    if (head->status != 101) {
        return fail(base::Errorf("switching protocols header expected. Got %d", head->status));
    }
    std::string clientURL = head->Get(kClientURLHeader);
    if (clientURL.empty()) {
        return fail(base::Errorf("expected client URL in response headers. %s", std::string(kClientURLHeader)));
    }
    logger()->Infof("Established connection to broker %s. Client URL: %s", withoutUser(endpoint).String(), clientURL);
    if (base::Error err = conn->SetDeadline(net::NoDeadline())) {
        return fail(base::Errorf("failed to reset timeout. %w", err));
    }
    return Tunnel{std::move(conn), std::move(clientURL)};
}

}  // namespace kelvane::broker
