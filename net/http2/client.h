#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/conn.h"
#include "net/http/http.h"
#include "net/http2/session.h"

namespace kelvane::http2 {

/// A request as the client sends it. Header names go out lower-cased, in the map's order.
struct ClientRequest {
    std::string method = "GET";
    std::string scheme = "https";
    std::string authority;
    std::string path = "/";
    /// `:protocol` of an extended CONNECT (RFC 8441); empty for none.
    std::string protocol;
    http::Header header;
    /// True when the request has no body: END_STREAM goes out on the HEADERS frame.
    bool endStream = false;
};

struct ClientResponse {
    int status = 0;
    http::Header header;
};

/// One stream opened by `ClientConn::Open`: write the request body, read the answer body. As a Conn,
/// `Close` ends our side and resets the stream if the answer has not ended.
class ClientStream : public http::StreamConn {
  public:
    explicit ClientStream(StreamPtr st) : st_(std::move(st)) {}
    /// Waits for the answer head until deadline (none by default).
    base::Result<ClientResponse> Response(net::Deadline deadline = net::NoDeadline());
    net::IoResult Read(char* buf, std::size_t len) override;
    net::IoResult Write(const char* buf, std::size_t len) override;
    /// END_STREAM after the queued body.
    base::Error CloseWrite() override;
    /// RST_STREAM with code.
    base::Error Reset(std::uint32_t code);
    base::Error Close() override;
    base::Error SetDeadline(net::Deadline t) override;
    base::Error SetReadDeadline(net::Deadline t) override;
    base::Error SetWriteDeadline(net::Deadline t) override;
    [[nodiscard]] net::Addr LocalAddr() const override { return {"h2stream", "client"}; }
    [[nodiscard]] net::Addr RemoteAddr() const override { return {"h2stream", "server"}; }
    [[nodiscard]] std::int32_t StreamID() const override { return st_->id; }
    /// Ends when the stream closes or is reset, or the connection ends.
    [[nodiscard]] base::Context Context() const { return st_->ctx; }

  private:
    StreamPtr st_;
};
using ClientStreamPtr = std::shared_ptr<ClientStream>;

/// The client settings: 1 MiB windows and frames, push off.
SessionConfig ClientConfig();

/// The HTTP/2 client side of one established Conn (the test broker and the tests use it). It sends the
/// preface at once and runs its reader and writer tasks until `Close` or the end of the connection.
/// Thread safe.
class ClientConn {
  public:
    static std::shared_ptr<ClientConn> New(net::ConnPtr conn, SessionConfig cfg = ClientConfig());
    ~ClientConn();
    ClientConn(const ClientConn&) = delete;
    ClientConn& operator=(const ClientConn&) = delete;

    /// Sends the request head; the body (unless `endStream`) is written to the stream.
    base::Result<ClientStreamPtr> Open(const ClientRequest& req);
    /// Sends PING and waits for its acknowledgement.
    base::Error Ping(std::chrono::nanoseconds timeout);
    /// Sends GOAWAY; the connection ends once the open streams are done.
    void Shutdown();
    /// Closes the connection and waits for the tasks; returns why the connection ended.
    base::Error Close();
    /// Waits until the connection ended (for d at most); true if it did.
    bool WaitDone(std::chrono::nanoseconds d);
    [[nodiscard]] bool Done() const;
    /// Why the connection ended (empty while it runs or after an orderly end).
    [[nodiscard]] base::Error Err() const;
    Session& session() { return *session_; }

    ClientConn(net::ConnPtr conn, SessionConfig cfg);

  private:
    net::ConnPtr conn_;
    std::unique_ptr<Session> session_;
    base::Chan<base::Unit> done_;
    mutable std::mutex mu_;
    base::Error err_;
};
using ClientConnPtr = std::shared_ptr<ClientConn>;

}  // namespace kelvane::http2
