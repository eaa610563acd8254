#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/runtime.h"

namespace kelvane::base {

/// A task's wait for shared state that another task changes under the same `std::mutex`: the one way, outside
/// `base`, to sleep until notified (besides channels, select, contexts and timers), so that the runtime under
/// `base` can change without touching the packages. The rules of a condition variable hold: the caller holds
/// `lock` on `mu`, every waker changes the state under `mu` before it notifies, and a wait without a predicate may
/// wake spuriously (recheck the state). Thread-safe.
class Condition {
  public:
    using Clock = std::chrono::steady_clock;

    void Wait(std::unique_lock<std::mutex>& lock) { cv_.wait(lock); }
    template <typename Pred>
    void Wait(std::unique_lock<std::mutex>& lock, Pred pred) {
        cv_.wait(lock, std::move(pred));
    }
    /// False when the deadline passed before a notification.
    bool WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
        return cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    }
    /// The predicate's value when the wait ended: false only when the deadline passed with it still false.
    template <typename Pred>
    bool WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Pred pred) {
        return cv_.wait_until(lock, deadline, std::move(pred));
    }
    template <typename Rep, typename Period, typename Pred>
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> d, Pred pred) {
        return cv_.wait_for(lock, d, std::move(pred));
    }

    void NotifyOne() noexcept {
        cv_.notify_one();
        runNext();
    }
    void NotifyAll() noexcept {
        cv_.notify_all();
        runNext();
    }

    /// For someone who waits without a task of its own: fn runs once, inside the next `NotifyOne` or
    /// `NotifyAll`, in place of a function set before that has not run. Only for a condition whose wakers
    /// notify under the mutex: set fn under it too. fn runs under that mutex, so it must be short, must not
    /// take it and must not block; like any wake-up it may be spurious (recheck the state).
    void OnNextNotify(std::function<void()> fn) { next_ = std::make_unique<std::function<void()>>(std::move(fn)); }

  private:
    void runNext() noexcept {
        if (next_) {
            std::exchange(next_, nullptr)->operator()();
        }
    }

    runtime::CondVar cv_;
    std::unique_ptr<std::function<void()>> next_;  // a pointer: most conditions never have one
};

}  // namespace kelvane::base
