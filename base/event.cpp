#include "base/event.h"

#include <mutex>

namespace kelvane::base {

void Event::Set() noexcept {
    if (set_.load(std::memory_order_acquire)) {
        return;
    }
    {
        std::lock_guard lock(mu_);
        set_.store(true, std::memory_order_release);
    }
    waiters_.notify_all();
}

void Event::Wait() noexcept {
    if (IsSet()) {
        return;
    }
    std::unique_lock lock(mu_);
    waiters_.wait(lock, [&] { return set_.load(std::memory_order_relaxed); });
}

bool Event::WaitUntil(Clock::time_point deadline) noexcept {
    if (IsSet()) {
        return true;
    }
    std::unique_lock lock(mu_);
    return waiters_.wait_until(lock, deadline, [&] { return set_.load(std::memory_order_relaxed); });
}

}  // namespace kelvane::base
