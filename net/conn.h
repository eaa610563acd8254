#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace kelvane::net {

/// The outcome of a read or write: bytes moved and, when it stopped short, why. A read returns either bytes or
/// an error (end of stream is `ErrEOF`); a write may move some bytes and still fail.
struct IoResult {
    std::size_t n = 0;
    base::Error err;
};

/// Deadlines are points of the steady clock; the default value means "no deadline".
using Deadline = std::chrono::steady_clock::time_point;
inline Deadline NoDeadline() { return Deadline{}; }
inline Deadline DeadlineIn(std::chrono::nanoseconds d) {
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

/// A network address as text ("127.0.0.1:8080") with its network ("tcp", "memory", "h2stream").
struct Addr {
    std::string network;
    std::string address;
    [[nodiscard]] const std::string& String() const { return address; }
};

class Reader {
  public:
    virtual ~Reader() = default;
    virtual IoResult Read(char* buf, std::size_t len) = 0;
};

class Writer {
  public:
    virtual ~Writer() = default;
    virtual IoResult Write(const char* buf, std::size_t len) = 0;
};

/// A byte stream with deadlines, shaped like Go's net.Conn. One reader and one writer may run at once;
/// `Close` from any task wakes both with `ErrClosed`. An expired deadline fails the blocked operation with a
/// time-out error (`IsTimeout`), and keeps failing new ones until it is moved.
class Conn : public Reader, public Writer {
  public:
    virtual base::Error Close() = 0;
    /// Ends the sending direction only: the peer reads end of stream while this side can still read. Fails
    /// with `ErrHalfCloseUnsupported` where the connection cannot end one direction alone.
    virtual base::Error CloseWrite();
    virtual base::Error SetDeadline(Deadline t) = 0;
    virtual base::Error SetReadDeadline(Deadline t) = 0;
    virtual base::Error SetWriteDeadline(Deadline t) = 0;
    [[nodiscard]] virtual Addr LocalAddr() const = 0;
    [[nodiscard]] virtual Addr RemoteAddr() const = 0;

    // Readiness, for copies that hold no task while nothing arrives. A connection offers both calls or
    // neither; a wrapper offers them only where it passes its inner connection's on with its own rules.

    /// Reads as `Read` does, but a connection that offers `NotifyReadable` waits at most wait (not at all
    /// when zero) for bytes, the end or a failure, and then fails with `ErrWouldBlock`. Any other connection
    /// waits as `Read` does (this default calls `Read`).
    virtual IoResult ReadWithin(char* buf, std::size_t len, std::chrono::nanoseconds wait);
    /// Calls fn once, on the process's poller task (`Poller`), when a read would not wait: bytes, the end or a
    /// failure arrived, the read deadline passed or the connection was closed; now and then also when it
    /// would (a deadline that moved): `ReadWithin` tells. fn must be short and never block. One wait at a
    /// time, by the one reader. False when the connection cannot notify (this default): fn is dropped.
    virtual bool NotifyReadable(std::function<void()> fn);
};
using ConnPtr = std::shared_ptr<Conn>;

/// "half close not supported": the connection can only end both directions at once.
extern const base::Error& ErrHalfCloseUnsupported;
/// "nothing to read yet": `ReadWithin` found nothing within its wait. Returned as it is, never wrapped.
extern const base::Error& ErrWouldBlock;

/// Writes all of buf unless an error stops it.
IoResult WriteAll(Writer& w, const char* buf, std::size_t len);
inline IoResult WriteAll(Writer& w, const std::string& s) { return WriteAll(w, s.data(), s.size()); }
/// Reads exactly len bytes; a short stream ends with `ErrUnexpectedEOF` (or `ErrEOF` when nothing was read).
IoResult ReadFull(Reader& r, char* buf, std::size_t len);

class Listener {
  public:
    virtual ~Listener() = default;
    /// Waits for the next connection; fails with `ErrClosed` once `Close` was called.
    virtual base::Result<ConnPtr> Accept() = 0;
    virtual base::Error Close() = 0;
    [[nodiscard]] virtual Addr Address() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace kelvane::net
