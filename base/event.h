#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kelvane::base {

/// Set once and waited for: a wake-up with no lock to take again after it. A mutex and `Condition` cost the
/// waker one more system call per wake-up (the woken waiter's unlock); this costs the waker one call only
/// when someone sleeps on it, and none otherwise. What the setter wrote before `Set` is visible to whoever
/// then sees the event set. It cannot be reset. Thread-safe; the setter may touch it after a waiter saw it
/// set, so whoever frees it must know the setter is done with it (the waiter of a one-shot hand-over holds
/// it by a reference the setter also holds).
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
    [[nodiscard]] bool IsSet() const noexcept { return state_.load(std::memory_order_acquire) == kSet; }
    /// Blocks until the event is set.
    void Wait() noexcept;
    /// Blocks until the event is set or the deadline passes; false when it passed with the event unset.
    bool WaitUntil(Clock::time_point deadline) noexcept;

  private:
    static constexpr std::uint32_t kUnset = 0;
    static constexpr std::uint32_t kSet = 1;
    static constexpr std::uint32_t kSleeping = 2;  // unset, and someone sleeps (or is about to) on the word

    bool wait(const Clock::time_point* deadline) noexcept;

    std::atomic<std::uint32_t> state_{kUnset};
};

}  // namespace kelvane::base
