#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/runtime.h"
#include "base/spin_mutex.h"

namespace kelvane::base {

/// Set once and waited for: a wake-up with no lock to take again after it. What the setter wrote before `Set` is
/// visible to whoever then sees the event set. It cannot be reset. Thread-safe; the setter may touch it after a
/// waiter saw it set, so whoever frees it must know the setter is done with it (the waiter of a one-shot
/// hand-over holds it by a reference the setter also holds).
class Event {
  public:
    using Clock = std::chrono::steady_clock;

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    Event(Event&&) = delete;
    Event& operator=(Event&&) = delete;
    ~Event() = default;

    /// Sets the event and wakes everyone waiting; setting it again does nothing.
    void Set() noexcept;
    [[nodiscard]] bool IsSet() const noexcept { return set_.load(std::memory_order_acquire); }
    /// Blocks until the event is set.
    void Wait() noexcept;
    /// Blocks until the event is set or the deadline passes; false when it passed with the event unset.
    bool WaitUntil(Clock::time_point deadline) noexcept;

  private:
    std::atomic<bool> set_{false};
    SpinMutex mu_;  // orders a waiter's check with the setter's wake-up
    runtime::CondVar waiters_;
};

}  // namespace kelvane::base
