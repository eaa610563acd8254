#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/transport/router/handler/settings.h"
#include "net/conn.h"

namespace kelvane::handler {

/// "connection does not exist": a line read or write was asked of no connection.
extern const base::Error& ErrNoConnection;

/// `utils::ReadLine` after setting conn's read deadline to now + timeout.
net::IoResult readLine(net::Conn* conn, char* buf, std::size_t len,
                       std::chrono::nanoseconds timeout = kExchangeTimeout);
/// Writes all of bytes after setting conn's write deadline to now + timeout.
base::Error write(net::Conn* conn, std::string_view bytes, std::chrono::nanoseconds timeout = kExchangeTimeout);

/// Whether a header line of a plain CONNECT's inner request head may pass to the target: "Cookie" lines never
/// (the HTTP/2 request's cookie is appended instead); "Connection" and "Upgrade" lines unless the request
/// target names a tunnel client ("_tunnel" without "websocket"); every other line always. Field names are
/// compared without regard to letter case.
bool isHeaderAllowed(std::string_view requestTarget, std::string_view line);

/// Passes the HTTP/1.1 request head that a plain CONNECT carries at the start of its stream from client to
/// backend, line by line, filtered by `isHeaderAllowed`, and ends it with one header line of its own.
struct patcher {
    net::Conn* client = nullptr;   ///< the taken-over HTTP/2 stream
    net::Conn* backend = nullptr;  ///< the target connection
    std::chrono::nanoseconds timeout = kExchangeTimeout;

    /// Copies the head and writes "name: value" CR LF CR LF in place of its empty line (also when value is
    /// empty). A read failure (the stream ended inside the head, "buffer too small" for a line over the
    /// scratch buffer) or a write failure is returned; nothing after the head is read.
    base::Error copyHeaders(std::string_view name, std::string_view value) const;
    /// Reads the request line, writes it to backend unchanged and returns its request target (the second
    /// blank-separated word, empty when there is none).
    base::Result<std::string> patchRequest(char* buf, std::size_t len) const;
};

}  // namespace kelvane::handler
