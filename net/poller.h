#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "net/conn.h"

namespace kelvane::net {

/// The process's readiness poller: one thread that waits (epoll) on descriptors and deadlines for work that
/// would otherwise hold a task each while nothing happens, such as the copies of an idle stream. Every wait is
/// one-shot: its function runs once, on the poller's thread, when the descriptor becomes readable (bytes, end
/// of stream, an error or a hang-up), when the deadline passes, or when the wait is cancelled with `fire`,
/// whichever comes first. A function must be short and must never block (work goes to a task of its own,
/// `base::Go`). The poller holds its thread and its two descriptors only while waits are pending or functions
/// are queued, and gives them back a moment after the last one. Thread-safe.
class Poller {
  public:
    using Id = std::uint64_t;

    /// The process's poller (never destroyed).
    static Poller& Get();

    /// Waits for fd to become readable (no descriptor when fd is negative) or for deadline (none when it is
    /// `NoDeadline()`; one that has passed fires at once). fd must stay open until fn has run or `Cancel`
    /// returned. Returns the wait's id; 0 when the poller cannot watch (it could not get its thread or
    /// descriptors, or the system refused fd): nothing was registered and fn was dropped.
    Id Wait(int fd, Deadline deadline, std::function<void()> fn);
    /// Runs fn on the poller's thread soon (on a task of its own when the poller cannot run).
    void Post(std::function<void()> fn);
    /// Ends the wait id if it is still pending: with fire its function is queued to run on the poller's thread,
    /// else it is dropped. Returns whether the wait was still pending. Once it returns, the wait's descriptor is
    /// no longer watched. An id that has fired or was cancelled already is ignored.
    bool Cancel(Id id, bool fire);
    /// Waits pending now (tests look at it to see that nothing was left behind).
    std::size_t Pending();

    struct Impl;

  private:
    explicit Poller(Impl* impl) : impl_(impl) {}
    Impl* impl_;
};

}  // namespace kelvane::net
