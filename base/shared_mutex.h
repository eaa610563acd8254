#pragma once

#include <mutex>

#include "base/runtime.h"
#include "base/spin_mutex.h"

namespace kelvane::base {

/// A reader-writer lock for tasks: `std::shared_mutex` remembers the thread that took it for writing, and a task
/// may go on on another thread after a wait. Writers go first once one waits, so readers cannot starve them.
/// Meets the standard SharedMutex requirements (for `std::shared_lock`, `std::unique_lock`, `std::lock_guard`).
class SharedMutex {
  public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() {
        std::unique_lock l(mu_);
        ++writersWaiting_;
        writers_.wait(l, [&] { return !writer_ && readers_ == 0; });
        --writersWaiting_;
        writer_ = true;
    }
    bool try_lock() {
        std::lock_guard l(mu_);
        if (writer_ || readers_ > 0) {
            return false;
        }
        writer_ = true;
        return true;
    }
    void unlock() {
        bool wakeWriter = false;
        {
            std::lock_guard l(mu_);
            writer_ = false;
            wakeWriter = writersWaiting_ > 0;
        }
        if (wakeWriter) {
            writers_.notify_one();
        }
        readersWaiting_.notify_all();
    }
    void lock_shared() {
        std::unique_lock l(mu_);
        readersWaiting_.wait(l, [&] { return !writer_ && writersWaiting_ == 0; });
        ++readers_;
    }
    bool try_lock_shared() {
        std::lock_guard l(mu_);
        if (writer_ || writersWaiting_ > 0) {
            return false;
        }
        ++readers_;
        return true;
    }
    void unlock_shared() {
        bool wakeWriter = false;
        {
            std::lock_guard l(mu_);
            wakeWriter = --readers_ == 0 && writersWaiting_ > 0;
        }
        if (wakeWriter) {
            writers_.notify_one();
        }
    }

  private:
    SpinMutex mu_;
    runtime::CondVar writers_;
    runtime::CondVar readersWaiting_;
    int readers_ = 0;
    int writersWaiting_ = 0;
    bool writer_ = false;
};

}  // namespace kelvane::base
