// g++ 12 at -O3 sees the Error inside the std::optional that Chan<Error>::Recv returns as maybe uninitialized
// (a false positive of its inliner); the pragma must come before base/chan.h is first read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "internal/transport/router/handler/connect_handler.h"
#include "base/ascii.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "base/chan.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/task.h"
#include "internal/transport/copier/copier.h"
#include "internal/transport/error_details.h"
#include "internal/transport/router/handler/dump.h"
#include "internal/transport/router/handler/patcher.h"
#include "internal/transport/router/handler/upgrade.h"
#include "internal/transport/utils/utils.h"
#include "net/errors.h"
#include "net/http1/wire.h"
#include "net/tls_config.h"
#include "net/wrapped_conn.h"

namespace kelvane::handler {

namespace {

void removeFirst(std::string& s, std::string_view what) {
    auto pos = s.find(what);
    if (pos != std::string::npos) {
        s.erase(pos, what.size());
    }
}

// The upgrade request in HTTP/1.1 form; the head writer refuses a target or field that would add words or
// lines, as it does for every request to a target.
base::Error writeUpgradeRequest(net::Conn& target, http::Request& r) {
    http1::RequestHead head;
    head.method = r.method;
    head.target = r.url.RequestURI();
    head.host = r.host.empty() ? r.url.Host() : r.host;
    for (const char* name : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"}) {
        r.header.Del(name);
    }
    head.header = std::move(r.header);
    return http1::WriteRequestHead(target, head);
}

base::Result<std::string> newWebsocketKey() {
    std::array<unsigned char, 16> raw{};
    if (base::RandomBytes(raw.data(), raw.size())) {
        return base::Errorf("failed to create random key. %w", base::Error::New("crypto random source failed"));
    }
    return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

bool upgradeNamesWebsocket(const http::Request& r) {
    const auto& values = r.header.Values("Upgrade");
    return std::any_of(values.begin(), values.end(),
                       [](const std::string& v) { return base::ContainsFold(v, "websocket"); });
}

// Several "cookie" fields of an HTTP/2 request are one cookie list for an HTTP/1.1 peer (RFC 9113 8.2.3).
std::string joinedCookie(const http::Request& r) {
    std::string out;
    for (const auto& v : r.header.Values("Cookie")) {
        if (!out.empty()) {
            out += "; ";
        }
        out += v;
    }
    return out;
}

// Targets are local equipment with certificates of their own making: encrypted, not verified.
proxy::TlsConfigPtr targetTlsConfig(const std::string& host) {
    auto cfg = std::make_shared<net::TlsConfig>();
    cfg->serverName = host;
    cfg->insecureSkipVerify = true;
    return cfg;
}

// The tunnel side of a running stream. While the target sends, every copy step touches the target connection,
// whose silence time-out covers both directions. Once the target has ended its side nothing reads from it any
// more, so from then on the tunnel's reads get the silence time-out of their own.
// A readiness wait counts as the read's: it arms the deadline, and the read that follows its notification runs
// under it.
class tunnelConn : public net::WrappedConn {
  public:
    tunnelConn(net::ConnPtr tunnel, std::chrono::nanoseconds silence)
        : WrappedConn(std::move(tunnel)), silence_(silence) {}

    net::IoResult Read(char* buf, std::size_t len) override {
        if (auto err = armRead(); err) {
            return {0, err};
        }
        return Inner()->Read(buf, len);
    }
    net::IoResult ReadWithin(char* buf, std::size_t len, std::chrono::nanoseconds wait) override {
        if (auto err = armRead(); err) {
            return {0, err};
        }
        return Inner()->ReadWithin(buf, len, wait);
    }
    bool NotifyReadable(std::function<void()> fn) override {
        if (armed_.load(std::memory_order_acquire)) {
            (void)Inner()->SetReadDeadline(net::DeadlineIn(silence_));  // a closed stream notifies at once
        }
        waited_.store(true);
        if (Inner()->NotifyReadable(std::move(fn))) {
            return true;
        }
        waited_.store(false);
        return false;
    }
    // The target's end reaches the client: from now on the tunnel's reads are bounded.
    base::Error CloseWrite() override {
        if (silence_.count() > 0) {
            armed_.store(true, std::memory_order_release);
            (void)Inner()->SetReadDeadline(net::DeadlineIn(silence_));  // bounds a read that is waiting already
        }
        return Inner()->CloseWrite();
    }

  private:
    base::Error armRead() {
        if (waited_.exchange(false) || !armed_.load(std::memory_order_acquire)) {
            return {};
        }
        return Inner()->SetReadDeadline(net::DeadlineIn(silence_));
    }

    std::chrono::nanoseconds silence_;
    std::atomic<bool> armed_{false};
    std::atomic<bool> waited_{false};
};

// Closes both sides of a stream; the failures other than a side closed already (by the stream's end, or after a
// failed direction), as one text.
std::string closeConns(net::Conn& target, net::Conn& tunnel) {
    auto failed = [](const base::Error& err) {
        return err && !net::IsClosed(err) && err.Text().find("already closed") == std::string::npos;
    };
    std::string report;
    if (auto err = target.Close(); failed(err)) {
        report += "target: " + err.Text();
    }
    if (auto err = tunnel.Close(); failed(err)) {
        report += "uplink: " + err.Text();
    }
    return report;
}

std::int32_t streamIDOf(const net::ConnPtr& c) {
    if (auto* s = dynamic_cast<http::StreamConn*>(c.get())) {
        return s->StreamID();
    }
    return 0;
}

void logStreamError(const char* format, const base::Error& err, std::int32_t streamID, const std::string& request) {
    logging::DefaultLogger()->Errorf(format, err, streamID, request);
}

// A stream being relayed: what its end needs, held by the relay's calls rather than by a task that waits.
class relayedStream : public std::enable_shared_from_this<relayedStream> {
  public:
    relayedStream(logging::LoggerPtr logger, net::ConnPtr target, net::ConnPtr tunnel, std::string request)
        : logger_(std::move(logger)),
          target_(std::move(target)),
          tunnel_(std::move(tunnel)),
          id_(streamIDOf(tunnel_)),
          request_(std::move(request)) {}

    std::function<bool()> stopWatch;  // the close when the client goes away, until the stream's end
    std::function<void()> finish;     // the exchange is over

    void closeBoth() { closeReport_.TrySend(closeConns(*target_, *tunnel_)); }

    // Copies both ways under the stream deadline and the silence time-out.
    void start(const Settings& settings) {
        logger_->Infof("Connect and stream HTTP2 (StreamId %d) for req %s", id_, request_);
        auto deadline = net::DeadlineIn(settings.streamDeadline);
        if (auto err = tunnel_->SetDeadline(deadline); err) {
            logStreamError("Failed to set tunnel deadline: %v (streamId: %d, req: %s)", err, id_, request_);
        }
        if (auto err = target_->SetDeadline(deadline); err) {
            logStreamError("Failed to set tunnel deadline: %v (streamId: %d, req: %s)", err, id_, request_);
        }
        tunnelSide_ = std::make_shared<tunnelConn>(tunnel_, settings.silenceTimeout);
        copier::Copier{target_, tunnelSide_}.Relay(copier::Copier::RelayEvents{
            [self = shared_from_this()](const base::Error& err) { self->result(err); },
            // Both directions are over and nothing of the relay is left: the stream may go with its session.
            [self = shared_from_this()] { base::Go([self] { self->end(); }); }});
    }

  private:
    // A failed direction ends the other one at once: both sides are closed. After a clean end one side was told
    // with a half close, and its answer may still be on the way.
    void result(const base::Error& err) {
        bool closeNow = false;
        bool log = false;
        {
            std::lock_guard lock(mu_);
            ++results_;
            if (results_ == 1 && err) {
                failed_ = true;
                closeNow = log = true;
            } else if (results_ == 2 && !failed_ && err) {
                log = true;
            }
        }
        if (log) {
            logStreamError("streaming done reason: %v (streamId: %d, req: %s)", err, id_, request_);
        }
        if (closeNow) {
            (void)target_->Close();
            (void)tunnelSide_->Close();
        }
    }

    void end() {
        logger_->Infof("End stream HTTP2 (StreamId %d) for req %s", id_, request_);
        if (stopWatch()) {
            closeBoth();  // the client is still there: closed here, at the stream's end
        }
        if (auto report = closeReport_.Recv(); report && !report->empty()) {
            logger_->Warnf("Error when closing connection: %s", *report);
        }
        logger_->Infof("Stopped stream (StreamId %d)", id_);
        auto done = std::move(finish);
        stopWatch = nullptr;
        done();
    }

    logging::LoggerPtr logger_;
    net::ConnPtr target_;
    net::ConnPtr tunnel_;
    net::ConnPtr tunnelSide_;
    const std::int32_t id_;
    const std::string request_;
    base::Chan<std::string> closeReport_{1};
    std::mutex mu_;
    int results_ = 0;
    bool failed_ = false;
};

}  // namespace

std::string AuthMethodText(AuthMethod m) { return m == AuthMethod::Bearer ? "Bearer" : "Basic"; }

AuthMethod determineAuthMethod(const http::Request& req) {
    return req.header.Get("X-Authorization-Mode") == "SSO" ? AuthMethod::Bearer : AuthMethod::Basic;
}

bool isTunnelClient(const http::Request& req) {
    auto tunnel = [](std::string_view s) {
        return s.find("_tunnel") != std::string_view::npos && s.find("websocket") == std::string_view::npos;
    };
    return tunnel(req.requestURI) || tunnel(req.url.Path());
}

void writePlainError(http::ResponseWriter& w, const std::string& text, int status, net::Conn* hijacked) {
    auto& h = w.GetHeader();
    h.Del("Content-Length");
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    std::string body = text + "\n";
    if (hijacked != nullptr) {
        (void)w.Flush();
        (void)net::WriteAll(*hijacked, body);
        return;
    }
    (void)w.Write(body);
}

ConnectHandler::ConnectHandler(std::shared_ptr<connection::Dialer> dialer, logging::LoggerPtr logger, base::Url url,
                               Settings settings)
    : dialer_(std::move(dialer)), logger_(std::move(logger)), url_(std::move(url)), settings_(settings) {}

std::shared_ptr<ConnectHandler> NewConnectHandler(std::shared_ptr<connection::Dialer> dialer, logging::LoggerPtr logger,
                                                  base::Url url, Settings settings) {
    return std::make_shared<ConnectHandler>(std::move(dialer), std::move(logger), std::move(url), settings);
}

base::Result<net::ConnPtr> ConnectHandler::connectToTarget() {
    std::string address = utils::HostNameWithPort(url_);
    logger_->Debugf("Connect to client %s", address);
    proxy::TlsConfigPtr tls;
    if (url_.Scheme() == "https") {
        tls = targetTlsConfig(url_.Hostname());
    }
    return dialer_->DialTCP(address, tls);
}

void ConnectHandler::ServeHTTP(http::ResponseWriter& w, http::Request& req) {
    net::ConnPtr target;
    net::ConnPtr tunnel = open(w, req, target);
    if (!tunnel) {
        return;
    }
    // The opening was the last use of the request's fields: they (a token among them) are not kept for the
    // stream's life, which may be days.
    req.header = http::Header();
    auto relayed = std::make_shared<relayedStream>(logger_, target, tunnel, req.url.String());
    // Both sides are closed when the client goes away or the stream is over, whichever comes first; no task
    // waits for the client meanwhile.
    relayed->stopWatch = req.ctx.AfterFunc([weak = std::weak_ptr<relayedStream>(relayed)] {
        if (auto r = weak.lock()) {
            r->closeBoth();
        }
    });
    // The stream may stay open for days: unless the writer cannot let it, no task waits for its end.
    base::Chan<base::Unit> ended;
    relayed->finish = w.FinishLater();
    const bool wait = !relayed->finish;
    if (wait) {
        relayed->finish = [ended]() mutable { ended.Close(); };
    }
    relayed->start(settings_);
    if (wait) {
        base::ReleaseStack();  // the wait keeps only the stack it needs, not what the opening touched
        (void)ended.Recv();
    }
}

net::ConnPtr ConnectHandler::open(http::ResponseWriter& w, http::Request& req, net::ConnPtr& target) {
    if (req.method != "CONNECT") {
        transport::WriteErrorWithTraceHeader(w, "Request method is not supported for CONNECT handler",
                                             base::Errorf("invalid request method: %s", req.method), 501);
        return nullptr;
    }
    if (settings_.httpDump) {
        logger_->Debugf("CONNECT request: %s", DumpRequestHead(req));
    }
    AuthMethod auth = determineAuthMethod(req);
    logger_->Infof("Auth method for %s: %s", req.url.String(), AuthMethodText(auth));
    req.header.Del("X-Authorization-Mode");
    if (auth == AuthMethod::Basic) {
        logger_->Infof("Basic auth: stripping webtunnel prefix from req %s", req.url.String());
        removeFirst(req.requestURI, "webtunnel/");
        std::string path = req.url.Path();
        removeFirst(path, "webtunnel/");
        req.url.SetPath(path);
    }

    // The taken-over stream's writes too: a client that takes nothing cannot hold the stream for ever.
    w.SetWriteTimeout(settings_.silenceTimeout);
    // A stream that is gone (reset, or its connection ended) has nobody to answer: nothing reaches the target.
    if (req.ctx.IsDone()) {
        return nullptr;
    }
    auto dialed = connectToTarget();
    if (!dialed.ok()) {
        transport::WriteErrorWithTraceHeader(w, "Kelvane failed to connect to KXM", dialed.error(), 502);
        return nullptr;
    }
    target = *dialed;
    if (req.ctx.IsDone()) {
        (void)target->Close();
        return nullptr;
    }
    net::ConnPtr tunnel = handle(w, req, target, auth);
    if (!tunnel) {
        (void)target->Close();
    }
    return tunnel;
}

net::ConnPtr ConnectHandler::handle(http::ResponseWriter& w, http::Request& req, const net::ConnPtr& target,
                                    AuthMethod auth) {
    std::string connection = req.header.Get("Connection");
    if (connection == "connect-tcp") {
        auto hijacked = w.Hijack();
        if (!hijacked.ok()) {
            writePlainError(w, "Failed to hijack stream: " + hijacked.error().Text(), 502);
            return nullptr;
        }
        w.WriteHeader(200);
        (void)w.Flush();
        return *hijacked;
    }
    if (!connection.empty()) {
        if (auto err = rfc8441asHttp11(req, *target, w, auth); err) {
            if (const auto* status = base::As<HTTPStatusError>(err)) {
                // Passed on only as a refusal: a 2xx would open the tunnel for the client (RFC 8441) although
                // the target opened none, and a 1xx cannot be a final answer.
                int code =
                    status->StatusCode >= 300 && status->StatusCode <= 599 ? static_cast<int>(status->StatusCode) : 502;
                transport::WriteErrorWithTraceHeader(w, "Connect request failed", err, code);
            } else {
                transport::WriteErrorWithTraceHeader(w, "Connect request failed via rfc8441", err, 500);
            }
            return nullptr;
        }
        auto hijacked = w.Hijack();
        if (!hijacked.ok()) {
            transport::WriteErrorWithTraceHeader(w, "Failed to process the stream", hijacked.error(), 502);
            return nullptr;
        }
        return *hijacked;
    }
    auto hijacked = w.Hijack();
    if (!hijacked.ok()) {
        transport::WriteErrorWithTraceHeader(w, "Failed to process the stream", hijacked.error(), 502);
        return nullptr;
    }
    logging::DefaultLogger()->Infof("CONNECT without upgrade or tcp connect for req %s", req.url.String());
    net::ConnPtr tunnel = *hijacked;
    patcher p{tunnel.get(), target.get(), settings_.exchangeTimeout};
    if (auto err = p.copyHeaders("Cookie", joinedCookie(req)); err) {
        writePlainError(w, err.Text(), 400, tunnel.get());
        (void)tunnel->Close();
        return nullptr;
    }
    w.WriteHeader(200);
    (void)w.Flush();
    return tunnel;
}

base::Error ConnectHandler::rfc8441asHttp11(http::Request& req, net::Conn& target, http::ResponseWriter& w,
                                            AuthMethod auth) {
    const auto& log = logging::DefaultLogger();
    if (settings_.httpDump) {
        log->Debugf("Incoming CONNECT request to target (auth=%s): %s", AuthMethodText(auth), DumpRequestHead(req));
    }
    bool tunnelClient = isTunnelClient(req);

    http::Request out = req;
    out.method = "GET";
    out.proto = "HTTP/1.1";
    out.protoMajor = 1;
    out.protoMinor = 1;
    out.body = nullptr;
    out.contentLength = 0;
    out.noBody = true;
    out.header.Del("Content-Length");

    if (upgradeNamesWebsocket(out) && out.header.Get("Sec-Websocket-Key").empty()) {
        auto key = newWebsocketKey();
        if (!key.ok()) {
            return key.error();
        }
        out.header.Del("Sec-Websocket-Key");
        out.header.Add("Sec-Websocket-Key", *key);
    }
    bool basicTunnel = tunnelClient && auth == AuthMethod::Basic;
    if (basicTunnel) {
        log->Infof("Basic auth WQJ tunnel: stripping upgrade/connection headers. RequestURI: %s", out.requestURI);
        out.header.Del("Upgrade");
        out.header.Del("Connection");
    }
    if (settings_.httpDump) {
        log->Debugf("Outbound upgrade request: %s", DumpRequestHead(out));
    }
    if (auto err = target.SetWriteDeadline(net::DeadlineIn(settings_.exchangeTimeout)); err) {
        return err;
    }
    if (auto err = writeUpgradeRequest(target, out); err) {
        return err;
    }
    log->Debug("Request written to target");
    if (!basicTunnel) {
        if (auto err = readUpgradeResponse(target, w, settings_.exchangeTimeout); err) {
            return err;
        }
    }
    log->Debug("CONNECT request processed successfully");
    w.WriteHeader(200);
    (void)w.Flush();
    return {};
}

}  // namespace kelvane::handler
