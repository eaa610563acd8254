#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/result.h"
#include "base/task.h"
#include "base/url.h"
#include "internal/transport/connection/dialer.h"
#include "internal/transport/router/router.h"
#include "net/http/http.h"
#include "net/http2/client.h"
#include "net/tcp_conn.h"
#include "net/testing/free_port.h"

namespace kelvane::handlers_test {

/// nginx on loopback with a free port and a configuration of its own in a temporary directory, playing the
/// recorder's web server: /index.html, /big.bin (50 MiB), /headers (echoes the credential headers it got),
/// /close (closes without answering), /slow/ (rate limited); the files also over TLS. Stopped by its pid.
class Nginx {
  public:
    static base::Result<std::unique_ptr<Nginx>> Start();
    ~Nginx();
    [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    /// The same files over TLS with a certificate of a root nobody trusts.
    [[nodiscard]] std::string TLSAddress() const { return "127.0.0.1:" + std::to_string(tlsPort_); }
    [[nodiscard]] const std::string& Dir() const { return dir_; }
    [[nodiscard]] const std::string& BigSha256() const { return bigSha_; }
    static constexpr std::size_t kBigSize = 50 << 20;

  private:
    std::string dir_;
    int port_ = 0;
    int tlsPort_ = 0;
    pid_t pid_ = -1;
    std::string bigSha_;
};

using kelvane::testing::FreePort;

/// The connector's side of a tunnel, the way the connection loop runs it: the real HTTP/2 server on one end
/// of a loopback TCP connection, each request routed by the first path segment, and the HTTP/2 client on the
/// other end standing in for the cloud.
class Tunnel {
  public:
    Tunnel(std::map<std::string, base::Url> targets, const std::vector<router::Option>& opts = {},
           connection::DialerPtr dialer = connection::NewUnlimitedDialer());
    ~Tunnel();

    http2::ClientConn& Client() { return *client_; }

    struct Answer {
        int status = 0;
        http::Header header;
        std::string body;
        base::Error err;
        /// Why the body ended, when it did not end in order (the stream was reset).
        base::Error bodyErr;
    };
    /// A request with an optional body, read to the end of its answer.
    Answer Do(const std::string& method, const std::string& path, const http::Header& header = {},
              const std::string& body = "");
    /// A further connection to the same server for a hand-driven client (a frame peer). served receives one
    /// value once the server has returned for it, every handler of it included.
    struct RawConnection {
        net::ConnPtr conn;
        base::Chan<base::Unit> served{1};
    };
    RawConnection Raw();

    /// Opens a GET without body and waits for its answer head; the body is left to the caller.
    base::Result<std::pair<http2::ClientStreamPtr, http2::ClientResponse>> Get(const std::string& path);
    /// Opens a CONNECT (protocol may be empty for a plain one) and waits for its answer head.
    base::Result<std::pair<http2::ClientStreamPtr, http2::ClientResponse>> Connect(const std::string& path,
                                                                                   const std::string& protocol,
                                                                                   const http::Header& header = {});

  private:
    base::Result<std::pair<http2::ClientStreamPtr, http2::ClientResponse>> open(const http2::ClientRequest& req);
    // Dials the listener and serves the accepted end; returns the dialled end.
    net::ConnPtr serve(base::Chan<base::Unit> served);

    router::RouterPtr router_;
    net::TcpListenerPtr listener_;
    std::mutex mu_;
    std::vector<net::ConnPtr> serverConns_;
    std::shared_ptr<http2::ClientConn> client_;
    base::WaitGroup wg_;
};

/// Reads everything up to end of stream (or a failure, then reported in err when given).
std::string ReadAll(net::Reader& r, base::Error* err = nullptr);
/// SHA-256 of data as hex.
std::string Sha256Hex(const std::string& data);

}  // namespace kelvane::handlers_test
