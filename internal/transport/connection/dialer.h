#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "internal/proxy/proxy.h"
#include "net/conn.h"
#include "net/wrapped_conn.h"

namespace kelvane::connection {

/// "connection limit is exceeded": a dial was refused because the address has reached its limit.
extern const base::Error& errConnLimitExceeded;

/// Makes connections to local targets.
class Dialer {
  public:
    virtual ~Dialer() = default;
    /// Connects to address ("host:port"), over TLS when tls is given, else plain TCP.
    virtual base::Result<net::ConnPtr> DialTCP(const std::string& address, proxy::TlsConfigPtr tls) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

/// The time-out of every read and write on a connection the dialer returns.
inline constexpr base::Duration kIOTimeout = std::chrono::seconds(60);

/// A connection whose every read (write) first moves the combined deadline to now plus the read (write)
/// time-out, so that it fails only when no direction has moved for that long. A time-out of zero leaves the
/// deadline alone. An explicit deadline (`SetDeadline`, `SetReadDeadline`, `SetWriteDeadline`) earlier than
/// now plus the time-out wins for its direction: that read (write) runs under it alone. A later one, or none,
/// leaves the time-out rule in force (a stream copy's far deadline does not lift the silence limit). Close and
/// the addresses pass through. Readiness (`NotifyReadable`) passes through too: the wait counts as the read's,
/// so it arms the read time-out, and the read that follows its notification runs under that deadline.
/// Thread-safe as the connection underneath: one reader and one writer.
class timeoutConn : public net::WrappedConn {
  public:
    timeoutConn(net::ConnPtr conn, base::Duration readTimeout, base::Duration writeTimeout,
                std::function<void(timeoutConn*)> onClose = {});
    ~timeoutConn() override;

    net::IoResult Read(char* buf, std::size_t len) override;
    net::IoResult ReadWithin(char* buf, std::size_t len, std::chrono::nanoseconds wait) override;
    bool NotifyReadable(std::function<void()> fn) override;
    net::IoResult Write(const char* buf, std::size_t len) override;
    base::Error Close() override;
    base::Error SetDeadline(net::Deadline t) override;
    base::Error SetReadDeadline(net::Deadline t) override;
    base::Error SetWriteDeadline(net::Deadline t) override;

  private:
    void release();
    // Sets the deadline of one operation: the explicit one when it comes first, else now + timeout for both
    // directions. setOne sets only that direction's deadline.
    base::Error armFor(base::Duration timeout, net::Deadline explicitDeadline,
                       base::Error (net::Conn::*setOne)(net::Deadline));
    // Arms the read's deadline unless the readiness wait before it did (re-arming would lift one that passed).
    base::Error armRead();

    base::Duration readTimeout_;
    base::Duration writeTimeout_;
    std::atomic<net::Deadline> readDeadline_{net::NoDeadline()};
    std::atomic<net::Deadline> writeDeadline_{net::NoDeadline()};
    std::atomic<bool> waited_{false};  // a readiness wait armed the deadline of the next read
    std::mutex releaseMu_;
    std::function<void(timeoutConn*)> onClose_;
};

/// Wraps conn in a `timeoutConn` with read and write time-outs of 60 s.
net::ConnPtr WrapWithTimeout(net::ConnPtr conn);
/// The same with other time-outs.
net::ConnPtr WrapWithTimeouts(net::ConnPtr conn, base::Duration readTimeout, base::Duration writeTimeout);

struct Settings {
    /// How targets are reached; the process's proxy layer unless a test gives its own.
    std::shared_ptr<const proxy::ProxyDialer> proxy;
    base::Duration ioTimeout = kIOTimeout;
};
using Option = std::function<void(Settings&)>;
Option WithProxyDialer(std::shared_ptr<const proxy::ProxyDialer> p);
Option WithIOTimeout(base::Duration d);

/// The dialer of the whole process: dials through the web proxy layer (loopback hosts always directly), refuses a dial
/// when the address already has limitByTarget (limitByType) open connections (-1: no limit), and wraps what it returns
/// in a `timeoutConn`. A connection counts from its dial until it is closed or destroyed. Safe for concurrent use; the
/// limit check and the booking are separate, so dials that start together may both pass.
class connTracker : public Dialer {
  public:
    connTracker(int limitByType, int limitByTarget, Settings settings);
    ~connTracker() override;
    base::Result<net::ConnPtr> DialTCP(const std::string& address, proxy::TlsConfigPtr tls) override;

    /// Open connections booked for address in the per-target (per-type) list.
    [[nodiscard]] std::size_t CountByTarget(const std::string& address) const;
    [[nodiscard]] std::size_t CountByType(const std::string& address) const;
    /// Addresses with a list at all (lists are dropped when they become empty).
    [[nodiscard]] std::size_t Addresses() const;

    struct State;

  private:
    int limitByType_;
    int limitByTarget_;
    Settings settings_;
    std::shared_ptr<State> state_;
};

/// A tracker with the given limits (-1: no limit).
std::shared_ptr<connTracker> NewDialer(int limitByType, int limitByTarget, const std::vector<Option>& options = {});
/// A tracker without limits, as the uplink service uses.
std::shared_ptr<connTracker> NewUnlimitedDialer(const std::vector<Option>& options = {});

}  // namespace kelvane::connection
