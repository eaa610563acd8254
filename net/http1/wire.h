#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "net/conn.h"
#include "net/http/http.h"

namespace kelvane::http1 {

/// The head of an HTTP/1.1 request.
struct RequestHead {
    std::string method = "GET";
    std::string target = "/";  // origin form, or host:port for CONNECT
    std::string host;          // sent first as "Host" when not empty
    http::Header header;
};

/// Whether a request head can go on the wire as given (see `WriteRequestHead`); the error says what is wrong.
base::Error CheckRequestHead(std::string_view method, std::string_view target, std::string_view host,
                             const http::Header& header);

/// Writes the request line, Host, the fields and the empty line in one write. The method and the names must be
/// tokens, the target free of blanks, control characters and '#' ("http1: invalid request target"), the values
/// free of control characters other than HTAB ("http1: invalid header field ..."), so no caller's text can
/// add words or lines.
base::Error WriteRequestHead(net::Conn& conn, const RequestHead& head);

/// The head of an HTTP/1.x response.
struct ResponseHead {
    int status = 0;
    std::string reason;
    int versionMajor = 1;
    int versionMinor = 1;
    http::Header header;
    std::int64_t contentLength = -1;  // -1: not given
    bool chunked = false;
    bool keepAlive = true;
    /// No body follows the head (1xx, 204, 304, an answer to HEAD, a 2xx answer to CONNECT, length 0).
    bool bodyless = false;
};

struct ReadHeadOptions {
    /// Longest head accepted, status line included.
    std::size_t headLimit = 64 * 1024;
    /// The method of the request answered: "HEAD" and "CONNECT" change what follows the head.
    std::string requestMethod;
};

/// A response whose head has been read. Bytes past the head that the parser read ahead are kept and handed on
/// by `TakeConn`; nothing that follows the head is lost.
class Response {
  public:
    struct Impl;
    explicit Response(std::unique_ptr<Impl> impl);
    ~Response();
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    [[nodiscard]] const ResponseHead& Head() const;
    /// Reads the body as framed (length, chunked, or until the peer closes) and ends with `net::ErrEOF`;
    /// a body cut short ends with `net::ErrUnexpectedEOF`.
    net::IoResult ReadBody(char* buf, std::size_t len);
    /// The whole body; more than limit bytes fail with "http1: body larger than %d bytes".
    base::Result<std::string> ReadAllBody(std::size_t limit);
    /// The connection positioned just after the head (or after the body, once it was read to its end): the
    /// bytes read ahead are returned first. The Response must not be used for the body afterwards.
    net::ConnPtr TakeConn();

  private:
    std::unique_ptr<Impl> impl_;
};

/// Reads a response head from conn. Errors: `net::ErrEOF` when the stream ends before any byte,
/// `net::ErrUnexpectedEOF` inside the head, "http1: answer head larger than %d bytes", "http1: malformed answer
/// head: ...", or the connection's own error (a deadline: `net::IsTimeout`).
base::Result<std::unique_ptr<Response>> ReadResponseHead(net::ConnPtr conn, const ReadHeadOptions& opts = {});

}  // namespace kelvane::http1
