#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/conn.h"
#include "net/http/http.h"
#include "net/http2/session.h"

namespace kelvane::http2 {

/// The response writer every handler of `ServeConn` receives. Besides the `http::ResponseWriter` operations
/// (it always supports `Flush` and `Hijack`) it offers `Close`, the stream's close handle.
class ResponseWriter : public http::ResponseWriter {
  public:
    /// Ends this stream from the server side (RST_STREAM CANCEL) without touching the others; the handler's
    /// reads and writes then fail and its request context ends. Safe from any task, also after the stream
    /// ended (then it does nothing). Never fails today; the error is for the close-and-log helpers.
    virtual base::Error Close() = 0;
    [[nodiscard]] virtual std::int32_t StreamID() const = 0;
    /// fn runs once the exchange is over (the handler returned, or the function `FinishLater` gave ran), before
    /// the stream's end is queued; for what a handler holds for the stream's life. One function per writer.
    virtual void AtEnd(std::function<void()> fn) = 0;
};

using ServerOption = std::function<void(SessionConfig&)>;

/// Announce extended CONNECT (RFC 8441); on by default.
ServerOption WithExtendedConnect(bool on);
/// Stream tasks running at once (at least the 250 streams announced); later streams wait in a queue.
ServerOption WithMaxRunningStreams(std::size_t n);
/// Bytes buffered for the whole connection below which connection credit is returned on receipt.
ServerOption WithConnectionBufferBudget(std::size_t bytes);
/// Unsent bytes a stream may hold before its `Write` blocks, at most (less while the peer's window is small).
ServerOption WithStreamSendBuffer(std::size_t bytes);
/// Token bucket for incoming RST_STREAM frames; past it the connection ends with GOAWAY.
ServerOption WithResetRateLimit(std::uint64_t burst, std::uint64_t perSecond);
/// Where the server's own failure reports go (default: the process-wide fallback log).
ServerOption WithErrorLog(std::function<void(const std::string&)> log);

/// The settings and buffers a connection of `ServeConn` uses after applying opts.
SessionConfig ServerConfig(const std::vector<ServerOption>& opts);

/// Serves conn as the HTTP/2 server side (the peer sends the client preface) until the connection ends or
/// fails, calling handler on a task of its own for each request. Announces the tunnel settings (extended
/// CONNECT, 250 streams, 1 MiB windows and frames, 1048896 bytes of header list), raises the connection window
/// to 1 MiB and sets no time-outs of its own. Returns after conn is closed and every handler has returned;
/// the error is empty when the peer ended the connection in order.
base::Error ServeConn(const net::ConnPtr& conn, const http::HandlerPtr& handler,
                      const std::vector<ServerOption>& opts = {});

/// Builds the `http::Request` of a complete, validated request head (exposed for tests). Moves the head's fields
/// out of the stream's validator, so it is called once per stream. `validURI` (optional) tells whether the
/// request target parsed as a URL.
http::Request PresentRequest(const StreamPtr& st, const std::string& remoteAddr, bool* validURI = nullptr);

/// Runs handler for st as `ServeConn` does (exposed so that `Session` users outside `ServeConn` share it).
/// True when the handler handed the stream on (`FinishLater`): the session counts it as running until it ends.
/// remoteAddr must outlive the stream.
bool ServeStream(const StreamPtr& st, http::Handler& handler, const std::string& remoteAddr);

}  // namespace kelvane::http2
