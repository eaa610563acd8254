#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/url.h"
#include "internal/transport/connection/dialer.h"
#include "internal/transport/router/handler/settings.h"
#include "net/conn.h"
#include "net/http/http.h"
#include "net/http1/client.h"

namespace kelvane::handler {

/// A request body below this declared length (or of undeclared length) is held in memory so that a failed
/// attempt can be repeated.
inline constexpr std::int64_t kMaxBufferedBody = 1 << 20;

/// The pool settings of a target client.
struct TargetClientSettings {
    int maxConnections = 5;
    std::chrono::nanoseconds poolWait = std::chrono::seconds(30);
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
};

/// One request to a target, as the forwarding handler builds it: the HTTP/1.1 request itself (method, target,
/// host, header, context, and the body as `bodyBuffer`/`bodyReader`/`contentLength`), built once and sent as is
/// on every attempt, so that its fields are never copied. Only the body fields change between attempts.
struct TargetRequest : http1::ClientRequest {
    /// Null for no body; otherwise read until end of stream, contentLength bytes when that is >= 0.
    std::shared_ptr<net::Reader> body;
    /// The whole body when it is held in memory (body reads the same bytes and `bodyBuffer` views it), so that
    /// a client can send it with the head; null otherwise.
    std::shared_ptr<const std::string> bufferedBody;
};

/// A target's answer. The body is a stream that the caller reads to its end (or abandons with
/// `MarkForClose`) and then releases by dropping the answer.
struct TargetResponse {
    int status = 0;
    http::Header header;
    std::int64_t contentLength = -1;
    std::shared_ptr<net::Reader> body;
    /// The connection of this answer is closed instead of being reused. Called only while body is held.
    std::function<void()> markForClose;
};

/// The HTTP/1.1 client of one target: a pool of connections (5, a 30 s wait for a free one, idle ones kept
/// for 60 s, no lifetime limit) dialled through the process-wide dialer without TLS configuration, TLS of
/// its own without verification for an "https" target, and the fixed User-Agent of our client. Safe for
/// concurrent use.
class TargetClient {
  public:
    virtual ~TargetClient() = default;
    /// Sends req and waits for the answer head at most timeout.
    virtual base::Result<TargetResponse> Do(const TargetRequest& req, std::chrono::nanoseconds timeout) = 0;
    /// Whether a request now would wait for a free connection (a snapshot). Clients without a pool: never.
    [[nodiscard]] virtual bool MustWait() { return false; }
    /// Takes a connection for req without a task that waits for it, as `http1::Client::Reserve`: nullopt when
    /// req was queued (fn then runs once, short and never blocking, with the reservation), else the
    /// reservation at once. Clients without a pool return an empty reservation.
    virtual std::optional<http1::Client::Reservation> Reserve(const TargetRequest& /*req*/,
                                                              std::function<void(http1::Client::Reservation)> /*fn*/) {
        return http1::Client::Reservation();
    }
    /// `Do` with what `Reserve` gave for the same req (an empty reservation: plain `Do`).
    virtual base::Result<TargetResponse> DoReserved(const TargetRequest& req, std::chrono::nanoseconds timeout,
                                                    http1::Client::Reservation /*reserved*/) {
        return Do(req, timeout);
    }
    /// "https" or "http".
    [[nodiscard]] virtual std::string Scheme() const = 0;
    /// The target's host with port.
    [[nodiscard]] virtual std::string Address() const = 0;
    /// The product token sent as "User-Agent".
    [[nodiscard]] virtual std::string UserAgent() const = 0;
};
using TargetClientPtr = std::shared_ptr<TargetClient>;

/// The client of the target at url.
TargetClientPtr NewTargetClient(const connection::DialerPtr& dialer, const base::Url& url,
                                const TargetClientSettings& settings = {});

/// Whether a failed attempt may be repeated: a dead pooled connection (a network read error on "tcp" that
/// is not a time-out) or the target closing the connection before it answered.
bool isExpectedError(const base::Error& err);

/// Forwards one request that came through the tunnel to its target and copies the answer back, streaming
/// the answer body. Up to three attempts when the failure allows it; failures are answered with the problem
/// document (504 for a time-out, 502 otherwise). A request whose context has ended is not sent. An answer
/// body that ends short (a read error, a cut chunked body, fewer bytes than declared) or that the client
/// takes nothing of for the silence time-out ends the answer as broken (`Abort`) and closes the target
/// connection instead of reusing it. While the request waits for a free pooled connection it holds no task
/// when the writer lets the exchange finish later (`http::ResponseWriter::FinishLater`).
class DefaultHandler : public http::Handler, public std::enable_shared_from_this<DefaultHandler> {
  public:
    DefaultHandler(TargetClientPtr client, Settings settings);
    void ServeHTTP(http::ResponseWriter& w, http::Request& req) override;

  private:
    struct bodyPlan;
    struct targetURI;
    struct handedOn;
    // The steps of ServeHTTP, in order.
    TargetRequest translateRequest(http::Request& req) const;
    static base::Error bufferBody(http::Request& req, bodyPlan& plan);
    // The rest of the exchange once the body is planned, on the handler's task or (handed on) on one of its own;
    // first: what the pool reserved for the first attempt.
    void respond(http::ResponseWriter& w, TargetRequest& out, const bodyPlan& plan, bool noBody,
                 http1::Client::Reservation first);
    std::optional<base::Result<TargetResponse>> sendWithRetries(TargetRequest& out, const bodyPlan& plan,
                                                                const base::Context& ctx, const targetURI& uri,
                                                                bool noBody, http1::Client::Reservation first);
    void copyAnswer(http::ResponseWriter& w, TargetResponse& answer, const targetURI& uri);
    // Waits for a pooled connection without the handler's task; false when the stream cannot go on without it.
    bool handOn(http::ResponseWriter& w, TargetRequest& out, bodyPlan& plan, bool noBody);

    TargetClientPtr client_;
    Settings settings_;
};

std::shared_ptr<DefaultHandler> NewDefaultHandler(TargetClientPtr client, Settings settings = {});

}  // namespace kelvane::handler
