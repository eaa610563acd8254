#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/result.h"
#include "base/task.h"
#include "net/conn.h"
#include "net/tcp_conn.h"

namespace kelvane::peers {

/// Accepts connections on a loopback port and runs serve on a task of its own for each. `Close` stops the
/// listener, closes the open connections and waits for every task.
class LoopbackServer {
  public:
    using ServeFn = std::function<void(const net::ConnPtr&, int index)>;
    /// Listens on 127.0.0.1 with a free port.
    static base::Result<std::unique_ptr<LoopbackServer>> Start(ServeFn serve);
    ~LoopbackServer();
    void Close();
    /// "127.0.0.1:port".
    [[nodiscard]] std::string Address() const { return address_; }
    [[nodiscard]] int Port() const;
    /// Connections accepted so far.
    [[nodiscard]] int Accepted() const { return accepted_.load(); }
    /// Connections whose serve function has returned (the peer's end was seen, or the server gave up).
    [[nodiscard]] int Finished() const { return finished_.load(); }
    /// Waits until at least n serve functions have returned.
    bool WaitFinished(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    explicit LoopbackServer(net::TcpListenerPtr l);

  private:
    void acceptLoop(const ServeFn& serve);
    net::TcpListenerPtr listener_;
    std::string address_;
    base::WaitGroup wg_;
    std::mutex mu_;
    std::vector<net::ConnPtr> conns_;
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
    std::atomic<bool> closed_{false};
};

/// Echoes every byte it receives until the peer ends its side; then closes.
base::Result<std::unique_ptr<LoopbackServer>> StartTcpEcho();

/// A WebSocket echo target: answers an HTTP/1.1 upgrade with 101 and the accept value of the client's key
/// (400 without a key), then sends every data frame back unmasked, answers ping with pong and close with
/// close. The request heads it received are kept.
class WebSocketEcho {
  public:
    static base::Result<std::unique_ptr<WebSocketEcho>> Start();
    void Close() { server_->Close(); }
    [[nodiscard]] std::string Address() const { return server_->Address(); }
    [[nodiscard]] std::vector<std::string> Heads() const;
    LoopbackServer& Server() { return *server_; }

  private:
    std::unique_ptr<LoopbackServer> server_;
    mutable std::mutex mu_;
    std::vector<std::string> heads_;
};

/// The accept value of RFC 6455 for a client key.
std::string WebSocketAccept(const std::string& key);

/// One WebSocket frame.
struct Frame {
    bool fin = true;
    int opcode = 2;
    std::string payload;
};
/// Writes a frame, masked when mask is true (the client side must mask).
base::Error WriteFrame(net::Writer& w, const Frame& f, bool mask);
/// Reads one frame and unmasks it.
base::Result<Frame> ReadFrame(net::Reader& r);

/// One HTTP/1.1 request as a scripted target read it.
struct SeenRequest {
    std::string head;  // request line and header lines, CR LF included, up to the empty line
    std::string body;
    int connection = 0;  // index of the connection it came on
    int indexOnConnection = 0;
};

/// What a scripted target does with a request.
struct Action {
    enum Kind { Answer, Close, Silent } kind = Answer;
    std::string response;  // the raw answer for Answer
};

/// An HTTP/1.1 target that reads each request (head and Content-Length body) and does what script says:
/// answer with raw bytes, close the connection without answering, or stay silent until closed.
class ScriptedHttp {
  public:
    using Script = std::function<Action(const SeenRequest&)>;
    static base::Result<std::unique_ptr<ScriptedHttp>> Start(Script script);
    // The serving tasks record into seen_: they must end before it goes.
    ~ScriptedHttp() {
        if (server_) {
            server_->Close();
        }
    }
    void Close() { server_->Close(); }
    [[nodiscard]] std::string Address() const { return server_->Address(); }
    [[nodiscard]] std::vector<SeenRequest> Seen() const;
    LoopbackServer& Server() { return *server_; }

  private:
    std::unique_ptr<LoopbackServer> server_;
    mutable std::mutex mu_;
    std::vector<SeenRequest> seen_;
};

/// "HTTP/1.1 200 OK" with Content-Length and body, plus extra header lines (each ending in CR LF).
std::string OkResponse(const std::string& body, const std::string& extraHeaders = "");

/// Reads from r until the text ends with CR LF CR LF (one byte at a time); empty on a failure.
std::string ReadHead(net::Reader& r);

}  // namespace kelvane::peers
