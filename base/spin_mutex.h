#pragma once

#include <atomic>
#include <mutex>

namespace kelvane::base {

/// A mutex for short sections that many tasks pass through: `lock` tries for a moment before it sleeps. On a
/// contended lock a futex sleep, and the wake-up its owner then has to make on unlock, cost more than the wait
/// itself. Only a few callers spin at a time; the others would only burn the CPUs that the holder needs.
/// Meets the standard Lockable requirements; `native` is for `std::condition_variable` waits.
class SpinMutex {
  public:
    void lock() {
        if (mu_.try_lock()) {
            return;
        }
        if (spinners_.fetch_add(1, std::memory_order_relaxed) < kMaxSpinners) {
            for (int i = 0; i < kSpins; ++i) {
                for (int k = 0; k < 8; ++k) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                }
                if (mu_.try_lock()) {
                    spinners_.fetch_sub(1, std::memory_order_relaxed);
                    return;
                }
            }
        }
        spinners_.fetch_sub(1, std::memory_order_relaxed);
        mu_.lock();
    }
    bool try_lock() { return mu_.try_lock(); }
    void unlock() { mu_.unlock(); }
    std::mutex& native() { return mu_; }

  private:
    static constexpr int kSpins = 64;
    static constexpr int kMaxSpinners = 4;
    std::mutex mu_;
    std::atomic<int> spinners_{0};
};

}  // namespace kelvane::base
