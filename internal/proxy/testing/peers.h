#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/testing/files.h"
#include "net/conn.h"
#include "net/tcp_conn.h"
#include "net/testing/free_port.h"
#include "net/tls_config.h"

namespace kelvane::proxytest {

using kelvane::testing::FreePort;

/// A real tinyproxy on 127.0.0.1 with a temporary configuration, allowing CONNECT to any port. Stopped (by its
/// process id) when destroyed.
class Tinyproxy {
  public:
    Tinyproxy();
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;
    [[nodiscard]] bool Ok() const { return pid_ > 0; }
    [[nodiscard]] std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] int Port() const { return port_; }

  private:
    kelvane::testing::TempDir dir_{"kelvane-tinyproxy"};  // removed after the process has stopped
    int port_ = 0;
    pid_t pid_ = -1;
};

/// A loopback server that runs handle on a task of its own for every accepted connection, and remembers the
/// remote address of each. Stop closes the listener and every accepted connection and waits for the tasks.
class Server {
  public:
    using Handler = std::function<void(const net::ConnPtr&)>;
    explicit Server(Handler handle);
    ~Server();
    void Stop();
    [[nodiscard]] std::string Address() const { return listener_->Address().address; }
    [[nodiscard]] int Accepted() const { return accepted_.load(); }
    [[nodiscard]] std::vector<std::string> RemoteAddrs() const;

  private:
    Handler handle_;
    net::TcpListenerPtr listener_;
    base::WaitGroup wg_;
    std::atomic<int> accepted_{0};
    mutable std::mutex mu_;
    std::vector<net::ConnPtr> conns_;
    std::vector<std::string> remotes_;
    bool stopped_ = false;
};

/// Copies everything back until the peer ends.
void Echo(net::Conn& c);
/// A TLS server session over c with config, then echo.
void TlsEcho(const net::ConnPtr& c, const net::TlsConfig& config);

/// Reads a request head up to the empty line (byte by byte); empty on failure.
std::string ReadRequestHead(net::Conn& c);

}  // namespace kelvane::proxytest
