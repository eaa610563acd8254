#include "base/task.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "base/check.h"
#include "base/signal_stack.h"
#include "base/spin_mutex.h"

namespace kelvane::base {

namespace {

// Threads park here between tasks; a new task takes a parked thread or starts a fresh one, never waits. Each
// parked thread waits on a slot of its own, so that starting a task wakes exactly that thread and the shared
// lock only guards a stack of slots (held for a push or a pop, never across a wake-up).
class TaskRunner {
  public:
    static TaskRunner& Get() {
        // Never destroyed: parked threads may still reference it while the process exits.
        static auto* runner = new TaskRunner();
        return *runner;
    }

    void Start(std::function<void()> fn) {
        running_.fetch_add(1);
        slot* s = nullptr;
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                s = idle_.back();
                idle_.pop_back();
            }
        }
        if (s == nullptr) {
            std::thread([this, f = std::move(fn)]() mutable { loop(std::move(f)); }).detach();
            return;
        }
        // The slot is this call's until its thread sees kReady: nobody else can have taken it off the stack.
        s->fn = std::move(fn);
        if (s->state.exchange(kReady, std::memory_order_acq_rel) == kSleeping) {
            // Taking the lock once makes sure the thread is waiting (it went to sleep under it), and the wake-up
            // comes after the lock is let go, or the thread would wake only to wait for it. Slots are never freed,
            // so a wake-up that comes late, after the thread has run the task, is only a spurious one.
            { std::lock_guard lock(s->mu); }
            s->cv.notify_one();
        }
    }

    std::size_t Running() const { return running_.load(); }

  private:
    // A parked thread's slot: kParking while it gets ready to sleep (a task that comes meanwhile costs no
    // wake-up), kSleeping once it waits on cv, kReady when a task is in fn.
    enum : int { kParking, kSleeping, kReady };
    struct slot {
        std::mutex mu;
        std::condition_variable cv;
        std::function<void()> fn;
        std::atomic<int> state{kParking};
    };

    slot* takeSlot() {
        std::lock_guard lock(mu_);
        if (spareSlots_.empty()) {
            return new slot();
        }
        slot* s = spareSlots_.back();
        spareSlots_.pop_back();
        return s;
    }

    // Waits for the next task in self.fn; false when the thread is to end.
    bool park(slot& self) {
        self.state.store(kParking, std::memory_order_relaxed);
        {
            // Last in, first out: the thread that parked last (warm caches) runs the next task, and the ones at
            // the bottom of the stack expire.
            std::lock_guard lock(mu_);
            idle_.push_back(&self);
        }
        auto ready = [&] { return self.state.load(std::memory_order_acquire) == kReady; };
        std::unique_lock lock(self.mu);
        int expected = kParking;
        if (!self.state.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
            return true;  // a task came first
        }
        // An idle thread ends after a while so that a burst does not keep its threads forever.
        if (!self.cv.wait_for(lock, std::chrono::seconds(30), ready)) {
            std::lock_guard idle(mu_);
            auto it = std::find(idle_.begin(), idle_.end(), &self);
            if (it != idle_.end()) {
                idle_.erase(it);
                spareSlots_.push_back(&self);
                return false;
            }
            // A Start took this slot already; its task is on the way.
        }
        self.cv.wait(lock, ready);
        return true;
    }

    void loop(std::function<void()> fn) {
        // A stack overflow inside a task must still get its crash report.
        SignalStack signalStack;
        slot& self = *takeSlot();
        for (;;) {
            run(fn);
            fn = nullptr;
            running_.fetch_sub(1);
            if (!park(self)) {
                return;
            }
            fn = std::move(self.fn);
            self.fn = nullptr;
        }
    }

    static void run(std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            KELVANE_CHECK(false, std::string("panic: uncaught exception in task: ") + e.what());
        }
    }

    SpinMutex mu_;  // held for a push or a pop only
    std::vector<slot*> idle_;
    std::vector<slot*> spareSlots_;  // of threads that ended, for the next new ones
    std::atomic<std::size_t> running_{0};
};

}  // namespace

void Go(std::function<void()> fn) { TaskRunner::Get().Start(std::move(fn)); }

std::size_t RunningTasks() { return TaskRunner::Get().Running(); }

void WaitGroup::Add(int n) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) {
        cv_.notify_all();
    }
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
}

void Go(WaitGroup& wg, std::function<void()> fn) {
    wg.Add(1);
    Go([&wg, f = std::move(fn)] {
        f();
        wg.Done();
    });
}

}  // namespace kelvane::base
