#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/url.h"
#include "internal/transport/connection/dialer.h"
#include "internal/transport/router/handler/settings.h"
#include "logging/logger.h"
#include "net/conn.h"
#include "net/http/http.h"

namespace kelvane::handler {

/// How the target expects the client to authenticate; chosen by the request header "X-Authorization-Mode".
enum class AuthMethod : int { Basic = 0, Bearer = 1 };

/// "Bearer" for Bearer, "Basic" for every other value.
std::string AuthMethodText(AuthMethod m);

/// Bearer when "X-Authorization-Mode" is exactly "SSO", Basic otherwise (also when the header is absent).
AuthMethod determineAuthMethod(const http::Request& req);

/// A request whose request URI or URL path contains "_tunnel" and does not contain "websocket".
bool isTunnelClient(const http::Request& req);

/// Answers with a plain text: the status, "Content-Type: text/plain; charset=utf-8",
/// "X-Content-Type-Options: nosniff" and text followed by a line feed. When the stream was already taken
/// over, the body goes through it (the writer then only sends the head).
void writePlainError(http::ResponseWriter& w, const std::string& text, int status, net::Conn* hijacked = nullptr);

/// Serves one CONNECT request that came through the tunnel: dials the target, performs the opening that fits
/// the request (a raw TCP stream for "Connection: connect-tcp", an HTTP/1.1 upgrade for any other extended
/// CONNECT, a patched inner request head for a plain CONNECT), takes the HTTP/2 stream over and copies bytes
/// both ways: the end of one direction is passed on as a half close (TCP shutdown of sending, END_STREAM),
/// and the other keeps flowing until it ends too, either side fails (the silence time-out included) or the
/// request's context ends. A request whose context has ended dials and sends nothing. Every failure is
/// answered (a problem document or a plain text) and the target connection is closed before `ServeHTTP`
/// returns. Once the stream is open no task waits for it when the writer can finish later (`FinishLater`):
/// `ServeHTTP` returns and the exchange ends after both directions and both sides' closing; otherwise
/// `ServeHTTP` returns then.
/// The response writer must offer `Hijack` and `Flush`.
class ConnectHandler : public http::Handler {
  public:
    ConnectHandler(std::shared_ptr<connection::Dialer> dialer, logging::LoggerPtr logger, base::Url url,
                   Settings settings);

    void ServeHTTP(http::ResponseWriter& w, http::Request& req) override;

    [[nodiscard]] const base::Url& URL() const { return url_; }

    /// Dials the target (TLS without verification for an "https" URL).
    base::Result<net::ConnPtr> connectToTarget();
    /// The protocol-specific opening; returns the taken-over stream, or null after answering a failure.
    net::ConnPtr handle(http::ResponseWriter& w, http::Request& req, const net::ConnPtr& target, AuthMethod auth);
    /// Turns an extended CONNECT into an HTTP/1.1 GET upgrade towards the target and, unless the request is a
    /// Basic tunnel-client request, reads the target's 101 answer; then answers 200 and flushes the head.
    base::Error rfc8441asHttp11(http::Request& req, net::Conn& target, http::ResponseWriter& w, AuthMethod auth);

  private:
    // Everything before the copy (the checks, the dial, the opening); returns the taken-over stream and sets
    // target, or returns null after answering a failure (target closed).
    net::ConnPtr open(http::ResponseWriter& w, http::Request& req, net::ConnPtr& target);

    std::shared_ptr<connection::Dialer> dialer_;
    logging::LoggerPtr logger_;
    base::Url url_;
    Settings settings_;
};

/// The handler for one CONNECT request to url; logger has the unit "ConnectHandler".
std::shared_ptr<ConnectHandler> NewConnectHandler(std::shared_ptr<connection::Dialer> dialer, logging::LoggerPtr logger,
                                                  base::Url url, Settings settings = {});

}  // namespace kelvane::handler
