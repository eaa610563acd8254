#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"

namespace kelvane::copier {

/// "short write": a writer accepted fewer bytes than it was given and reported no error.
extern const base::Error& ErrShortWrite;

/// Copies bytes between a target connection (`User`) and a tunnel stream (`Backend`), one direction per call.
/// The two directions are meant to run on two tasks at once over one done channel with room for one value:
/// the first result tells the caller that a direction has ended, the second lands in the room and its task
/// ends without waiting. After a clean end of one direction the other one keeps running until it ends too.
struct Copier {
    net::ConnPtr User;
    net::ConnPtr Backend;

    /// Copies from Backend to User until Backend ends or either side fails; at Backend's end of stream it
    /// ends User's sending direction (`CloseWrite`), so that the other direction can go on. Then sends the
    /// result on done: no error when Backend ended and its end was passed on, else the read, write or
    /// half-close error.
    void CopyFromBackend(base::Chan<base::Error>& done) const;
    /// The same from User to Backend.
    void CopyToBackend(base::Chan<base::Error>& done) const;
    /// Both directions at once, each as the two calls above would run on two tasks, with the same results on
    /// done; returns at once. A direction whose source can notify readiness (`net::Conn::NotifyReadable`)
    /// holds neither a task nor a buffer while nothing arrives: when bytes come, a task copies them with a
    /// chunk from a shared pool, waits a moment for more, and then leaves the wait to the poller again. Only a
    /// write that waits for the peer (flow control) holds its task for longer. A direction whose source cannot
    /// notify runs on a task of its own for its whole life. The returned channel is closed once nothing of the
    /// relay is left (no task, no wait, no reference to either side): after a failed direction the caller closes
    /// both sides and waits for it, so that nothing touches them after the caller is done.
    base::Chan<base::Unit> Relay(base::Chan<base::Error> done) const;

    /// What a relay tells: result runs once per direction, with the result `Relay` would send on done, on that
    /// direction's task; over runs once nothing of the relay is left (after both results), possibly on the
    /// poller's thread: it must be short and must not block.
    struct RelayEvents {
        std::function<void(base::Error)> result;
        std::function<void()> over;
    };
    /// `Relay` with its results and its end as calls instead of channels, so that nobody needs to wait for them.
    void Relay(RelayEvents events) const;
};

/// Copies from src to dst until src ends (no error) or a read or write fails (that error). The chunk size is
/// `kCopyChunk`.
base::Error Copy(net::Writer& dst, net::Reader& src);
inline constexpr std::size_t kCopyChunk = 32 * 1024;

/// The size of the scratch buffers for header-line reading.
inline constexpr std::size_t kBufferSize = 1514;

/// Hands out buffers of Size bytes. Safe for concurrent use; returned buffers are kept for reuse up to
/// MaxIdle, so an idle pool holds a bounded amount of memory.
template <std::size_t Size, std::size_t MaxIdle>
class FixedBufferPool {
  public:
    using Buffer = std::unique_ptr<std::array<char, Size>>;
    /// A buffer of Size bytes; its contents are whatever the last user left.
    Buffer Get() {
        {
            std::lock_guard lock(mu_);
            if (!free_.empty()) {
                Buffer b = std::move(free_.back());
                free_.pop_back();
                return b;
            }
        }
        return std::make_unique<std::array<char, Size>>();
    }
    /// Gives a buffer back for reuse; an empty pointer is ignored.
    void Put(Buffer buf) {
        if (!buf) {
            return;
        }
        std::lock_guard lock(mu_);
        if (free_.size() < kMaxIdle) {
            free_.push_back(std::move(buf));
        }
    }
    /// Buffers kept for reuse now.
    [[nodiscard]] std::size_t Idle() const {
        std::lock_guard lock(mu_);
        return free_.size();
    }

    static constexpr std::size_t kMaxIdle = MaxIdle;

  private:
    mutable std::mutex mu_;
    std::vector<Buffer> free_;
};

/// Scratch buffers of length and capacity `kBufferSize`.
using BufferPool = FixedBufferPool<kBufferSize, 256>;

}  // namespace kelvane::copier
