#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/spin_mutex.h"

// The runtime under base's waits: tasks run as user-space tasks on a few worker threads (as many as the cores the
// process may use), and every wait of base (channels, select, conditions, events, timers, sleeps) and of the
// sockets parks the waiting task instead of its thread. On a plain thread (main, a library's thread, a test's) the
// same waits block the thread. Only base and the Conn implementations of net use this header.
namespace kelvane::base::runtime {

using Clock = std::chrono::steady_clock;

struct Task;

/// True on a task of the runtime.
bool OnTask() noexcept;

/// Runs fn on a new task. False when the runtime is off (then the caller runs fn some other way).
bool Start(std::function<void()>& fn);

/// Whether `Go` starts user-space tasks (the default) or a thread per task (KELVANE_TASKS=threads, read once).
bool Enabled() noexcept;

/// The cores this process may run on (at least 1).
std::size_t UsableCores() noexcept;
/// Bounds the heap's arenas to cores, for a process whose tasks run on many threads.
void BoundHeapArenas(std::size_t cores) noexcept;

/// The most tasks there were at once since the count last fell well below it: tells when a burst ended, so that
/// what it took can go back to the system while a steady load, which stays near its peak, keeps its memory.
/// Thread-safe.
class BurstPeak {
  public:
    /// After the count rose to n.
    void Rose(std::size_t n) noexcept {
        std::size_t peak = peak_.load(std::memory_order_relaxed);
        while (n > peak && !peak_.compare_exchange_weak(peak, n, std::memory_order_relaxed)) {
        }
    }
    /// True once each time the count, now n, fell to below half its peak (and by a few at least); the peak then
    /// starts again from n.
    bool Ended(std::size_t n) noexcept {
        std::size_t peak = peak_.load(std::memory_order_relaxed);
        return peak >= n + kFallBy && n * 2 < peak && peak_.compare_exchange_strong(peak, n, std::memory_order_relaxed);
    }

  private:
    static constexpr std::size_t kFallBy = 16;
    std::atomic<std::size_t> peak_{0};
};

/// The running task's record as a number; 0 outside tasks.
std::uintptr_t CurrentTaskId() noexcept;

/// Tasks of the runtime that have not ended.
std::size_t Running() noexcept;

/// Gives back the pages of the calling task's stack more than margin bytes below the caller's frame; false when
/// the caller is not on a task of the runtime.
bool ReleaseStack(std::size_t margin) noexcept;

/// One wait of one task or thread for one wake-up: made by the waiter, woken at most once by whoever claims it
/// first (a waker, or the waiter itself when its deadline passes). A waker that claimed it must deliver the
/// wake-up, and the waiter returns from `Park` only after that, so the waker may touch it until it delivers.
class Parker {
  public:
    Parker() noexcept;
    Parker(const Parker&) = delete;
    Parker& operator=(const Parker&) = delete;

    /// Claims the wake-up; true for the one caller that got it, who then must call `Deliver`.
    bool Claim() noexcept { return claimed_.exchange(1, std::memory_order_acq_rel) == 0; }
    /// Wakes the waiter; touches nothing of the parker's after the waiter may have run on.
    void Deliver() noexcept;
    bool Wake() noexcept {
        if (!Claim()) {
            return false;
        }
        Deliver();
        return true;
    }
    /// Waits for the wake-up; with a deadline false when the deadline claimed it first.
    bool Park(const Clock::time_point* deadline) noexcept;

  private:
    static constexpr std::size_t kNoTimer = ~std::size_t{0};
    Task* task_;
    std::atomic<std::uint32_t> claimed_{0};
    std::atomic<std::uint32_t> word_{0};  // a thread's futex word: 1 once delivered
    // A task's timed wait: its place among the runtime's timers, and whether the deadline woke it.
    Clock::time_point deadline_{};
    std::size_t heapIndex_ = kNoTimer;
    bool timedOut_ = false;
    friend struct Runtime;
};

/// std::condition_variable's rules (spurious wake-ups, notify with or without the lock) for tasks and threads.
class CondVar {
  public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    template <typename Lock>
    void wait(Lock& lock) {
        (void)waitLocked(lock, nullptr);
    }
    template <typename Lock, typename Pred>
    void wait(Lock& lock, Pred pred) {
        while (!pred()) {
            (void)waitLocked(lock, nullptr);
        }
    }
    template <typename Lock, typename C, typename D>
    std::cv_status wait_until(Lock& lock, const std::chrono::time_point<C, D>& t) {
        const auto deadline = toSteady(t);
        return waitLocked(lock, &deadline) ? std::cv_status::no_timeout : std::cv_status::timeout;
    }
    template <typename Lock, typename C, typename D, typename Pred>
    bool wait_until(Lock& lock, const std::chrono::time_point<C, D>& t, Pred pred) {
        const auto deadline = toSteady(t);
        while (!pred()) {
            if (!waitLocked(lock, &deadline)) {
                return pred();
            }
        }
        return true;
    }
    template <typename Lock, typename R, typename P, typename Pred>
    bool wait_for(Lock& lock, std::chrono::duration<R, P> d, Pred pred) {
        return wait_until(lock, afterNow(d), std::move(pred));
    }
    template <typename Lock, typename R, typename P>
    std::cv_status wait_for(Lock& lock, std::chrono::duration<R, P> d) {
        return wait_until(lock, afterNow(d));
    }

    void notify_one() noexcept;
    void notify_all() noexcept;

  private:
    struct node {
        Parker parker;
        node* prev = nullptr;
        node* next = nullptr;
        bool linked = false;
    };

    template <typename C, typename D>
    static Clock::time_point toSteady(const std::chrono::time_point<C, D>& t) {
        if constexpr (std::is_same_v<C, Clock>) {
            return std::chrono::time_point_cast<Clock::duration>(t);
        } else {
            return Clock::now() + std::chrono::duration_cast<Clock::duration>(t - C::now());
        }
    }
    template <typename R, typename P>
    static Clock::time_point afterNow(std::chrono::duration<R, P> d) {
        const auto now = Clock::now();
        if (d >= std::chrono::duration_cast<std::chrono::duration<R, P>>(Clock::time_point::max() - now)) {
            return Clock::time_point::max();
        }
        return now + std::chrono::duration_cast<Clock::duration>(d);
    }

    template <typename Lock>
    bool waitLocked(Lock& lock, const Clock::time_point* deadline) {
        node n;
        link(n);
        lock.unlock();
        const bool woken = n.parker.Park(deadline);
        if (!woken) {
            unlink(n);
        }
        lock.lock();
        return woken;
    }
    void link(node& n) noexcept;
    void unlink(node& n) noexcept;

    SpinMutex mu_;  // the list
    node* head_ = nullptr;
    node* tail_ = nullptr;
};

/// errno, read anew: a task may go on on another thread after a wait, and a compiler may keep errno's address
/// (the thread's) across the wait. Code that reads errno after a wait of the same function reads it through this.
int LastError() noexcept;

/// A mutex that may be held across a wait (a Conn's one reader or one writer): a task that waits for it parks.
/// Meets the standard Lockable requirements.
class Mutex {
  public:
    void lock() noexcept {
        int expected = kFree;
        if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) {
            lockSlow();
        }
    }
    bool try_lock() noexcept {
        int expected = kFree;
        return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire);
    }
    void unlock() noexcept {
        if (state_.exchange(kFree, std::memory_order_release) == kContended) {
            unlockSlow();
        }
    }

  private:
    static constexpr int kFree = 0;
    static constexpr int kLocked = 1;
    static constexpr int kContended = 2;  // locked, and someone may wait
    void lockSlow() noexcept;
    void unlockSlow() noexcept;

    std::atomic<int> state_{kFree};
    SpinMutex mu_;
    CondVar waiters_;
};

/// ppoll(2) for tasks and threads: a task parks until a descriptor is ready or the time-out (none when null)
/// passes. Returns what ppoll returns.
int Poll(pollfd* fds, nfds_t n, const timespec* timeout) noexcept;

/// Waits until the deadline passes.
void SleepUntil(Clock::time_point deadline) noexcept;

}  // namespace kelvane::base::runtime
