#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/runtime.h"
#include "net/conn.h"

namespace kelvane::net {

/// A TCP connection on a non-blocking socket. Reads and writes block in poll until the socket is ready, the
/// deadline passes (a time-out error, `IsTimeout`) or `Close` is called from any task (`ErrClosed`, at once).
/// One reader and one writer may run at the same time; further readers (writers) queue behind them.
class TcpConn : public Conn {
  public:
    /// Takes ownership of a connected socket; it is switched to non-blocking mode.
    static base::Result<std::shared_ptr<TcpConn>> FromFd(int fd);
    ~TcpConn() override;
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;

    IoResult Read(char* buf, std::size_t len) override;
    IoResult ReadWithin(char* buf, std::size_t len, std::chrono::nanoseconds wait) override;
    /// Waits on the process's poller for the socket, the read deadline and `Close`.
    bool NotifyReadable(std::function<void()> fn) override;
    /// Writes all of buf unless an error or a deadline stops it; n tells how much went out.
    IoResult Write(const char* buf, std::size_t len) override;
    /// Wakes blocked readers and writers and releases the socket. A second call fails with `ErrClosed`.
    base::Error Close() override;
    base::Error SetDeadline(Deadline t) override;
    base::Error SetReadDeadline(Deadline t) override;
    base::Error SetWriteDeadline(Deadline t) override;
    [[nodiscard]] Addr LocalAddr() const override { return local_; }
    [[nodiscard]] Addr RemoteAddr() const override { return remote_; }

    /// Ends the sending direction; the peer reads end of stream while this side can still read.
    base::Error CloseWrite() override;
    base::Error SetNoDelay(bool on);

    struct Private;
    TcpConn(const Private&, int fd, int readWake, int writeWake);

  private:
    enum class Dir { Read, Write };
    base::Error opError(const char* op, base::Error cause) const;
    // Reads; with giveUpNs (not 0) a read that finds nothing by then fails with ErrWouldBlock.
    IoResult read(char* buf, std::size_t len, std::int64_t giveUpNs);
    // Waits until the socket may be ready, the deadline or limitNs (0: none) passes, or Close.
    base::Error waitReady(Dir d, std::int64_t limitNs = 0);
    void setDeadline(Dir d, Deadline t);

    int fd_;
    int readWake_;
    int writeWake_;
    Addr local_, remote_;
    base::runtime::Mutex readMu_, writeMu_;  // one reader and one writer at a time, held across waits
    mutable std::mutex mu_;                  // the fields below
    std::atomic<bool> closed_{false};
    // Deadlines as steady-clock nanoseconds (0 = none), read without the lock on the fast path.
    std::atomic<std::int64_t> readDeadline_{0}, writeDeadline_{0};
    bool readPolling_ = false, writePolling_ = false;
    std::int64_t readPollDeadline_ = 0, writePollDeadline_ = 0;
    std::uint64_t readWatch_ = 0;         // the poller's wait of NotifyReadable (maybe fired already)
    std::int64_t readWatchDeadline_ = 0;  // the read deadline it waits for
};
using TcpConnPtr = std::shared_ptr<TcpConn>;

/// Connects to "host:port" (names are resolved; every address is tried in turn within the time-out).
/// A zero timeout means none. Errors read like "dial tcp 127.0.0.1:1: connect: connection refused" and
/// "dial tcp 10.0.0.1:80: i/o timeout" (an `OpError`; `IsTimeout` for the time-out).
base::Result<TcpConnPtr> DialTCP(std::string_view address, std::chrono::nanoseconds timeout);
/// The same; ending ctx abandons the attempt with ctx's error as the cause.
base::Result<TcpConnPtr> DialTCPContext(const base::Context& ctx, std::string_view address,
                                        std::chrono::nanoseconds timeout);

/// A listening TCP socket; `Accept` blocks until a connection arrives or `Close` is called.
class TcpListener : public Listener {
  public:
    ~TcpListener() override;
    base::Result<ConnPtr> Accept() override;
    /// `Accept` but with the concrete type.
    base::Result<TcpConnPtr> AcceptTCP();
    base::Error Close() override;
    [[nodiscard]] Addr Address() const override { return addr_; }

    struct Private;
    TcpListener(const Private&, int fd, int wake, Addr addr);

  private:
    int fd_;
    int wake_;
    Addr addr_;
    base::runtime::Mutex acceptMu_;  // held across the wait for a connection
    std::mutex mu_;
    std::atomic<bool> closed_{false};
};
using TcpListenerPtr = std::shared_ptr<TcpListener>;

/// Listens on "host:port"; port 0 picks a free port (see `Address`). An empty host listens on all IPv4
/// addresses.
base::Result<TcpListenerPtr> ListenTCP(std::string_view address);

}  // namespace kelvane::net
