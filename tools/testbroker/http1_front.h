#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/result.h"
#include "net/conn.h"
#include "net/http/http.h"
#include "net/wrapped_conn.h"

namespace kelvane::testbroker {

/// A Conn with a read buffer, for parsing heads; `Read` hands out buffered bytes before reading the inner
/// connection, so nothing read ahead is lost when the connection turns into a byte stream.
class BufferedConn : public net::WrappedConn {
  public:
    explicit BufferedConn(net::ConnPtr inner) : WrappedConn(std::move(inner)) {}
    /// One line without its line end (CR LF or LF); fails past limit bytes or at the end of the stream.
    base::Result<std::string> ReadLine(std::size_t limit);

    net::IoResult Read(char* buf, std::size_t len) override;

  private:
    base::Error fill();

    std::vector<char> buf_;
    std::size_t pos_ = 0;
};

/// The head of an HTTP/1.1 request.
struct RequestHead {
    std::string method;
    std::string target;
    std::string proto;
    http::Header header;
};

/// Reads a request head (request line, header lines, empty line) of at most limit bytes.
base::Result<RequestHead> ReadRequestHead(BufferedConn& conn, std::size_t limit = 64 * 1024);

/// The body of a request by its head: Content-Length bytes, chunked (decoded), or none.
class RequestBody : public net::Reader {
  public:
    RequestBody(BufferedConn& conn, const RequestHead& head);
    /// True when the head announces no body at all.
    [[nodiscard]] bool Empty() const { return !chunked_ && remaining_ == 0; }
    /// The declared length, -1 for chunked.
    [[nodiscard]] std::int64_t Length() const { return chunked_ ? -1 : static_cast<std::int64_t>(remaining_); }
    /// Reads decoded body bytes; `ErrEOF` at its end.
    net::IoResult Read(char* buf, std::size_t len) override;
    /// Set when the head was malformed (a Content-Length that is not a number).
    [[nodiscard]] const base::Error& HeadError() const { return headErr_; }

  private:
    BufferedConn& conn_;
    bool chunked_ = false;
    std::uint64_t remaining_ = 0;  // of the body, or of the current chunk
    bool done_ = false;
    base::Error headErr_;
};

/// True when a comma-separated header value list contains token (case-insensitive).
bool HeaderHasToken(const http::Header& header, const std::string& name, const std::string& token);

/// Case-insensitive equality of ASCII texts.
using base::EqualFold;

}  // namespace kelvane::testbroker
