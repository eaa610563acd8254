#include "base/task.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/check.h"
#include "base/runtime.h"
#include "base/signal_stack.h"
#include "base/spin_mutex.h"

namespace kelvane::base {

namespace {

// A parked thread below the few most recently parked ones (a burst's surplus) ends after kSurplusExpiry: only its
// end gives back its stack and the heap chunks its malloc cache holds, which for the thousands of threads of a
// burst is most of what the burst took. A steady load keeps its threads busy and never loses them. The threads that
// stay give back what they no longer use after kReleaseAfter (the stack below the frame they wait in, and once the
// running tasks fell to half their peak, the free memory of the heap, by then with the surplus gone), and end after
// kIdleExpiry, long enough that a load that comes and goes every few minutes finds them.
constexpr auto kSurplusExpiry = std::chrono::seconds(2);
constexpr auto kReleaseAfter = std::chrono::seconds(5);
constexpr auto kIdleExpiry = std::chrono::minutes(5);
// Parked threads that outlive kSurplusExpiry, per core this process may run on.
constexpr std::size_t kKeptPerCore = 4;
constexpr std::size_t kKeptAtLeast = 8;

// Returns the free memory of the heap to the system.
void trimHeap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// The calling thread's stack, to give its unused pages back while the thread is parked.
class StackPages {
  public:
    StackPages() {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) {
            return;
        }
        void* addr = nullptr;
        std::size_t size = 0;
        std::size_t guard = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0) {
            low_ = reinterpret_cast<std::uintptr_t>(addr) + guard;
            high_ = reinterpret_cast<std::uintptr_t>(addr) + size;
        }
        pthread_attr_destroy(&attr);
    }

    // Drops the pages more than margin bytes below this call's frame; they come back zeroed when the stack
    // grows there again.
    void Release(std::uintptr_t margin) const {
        if (low_ == 0) {
            return;
        }
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        // The machine frame, not a local's address: a sanitizer may keep locals on a stack of its own.
        const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        if (frame <= low_ || frame >= high_) {
            return;
        }
        const std::uintptr_t top = (frame - margin) & ~(page - 1);
        const std::uintptr_t low = (low_ + page - 1) & ~(page - 1);
        if (top > low) {
            // The range is computed from frame addresses; madvise takes it as a pointer.
            madvise(reinterpret_cast<void*>(low), top - low, MADV_DONTNEED);  // NOLINT(performance-no-int-to-ptr)
        }
    }

  private:
    std::uintptr_t low_ = 0;   // lowest usable address; 0 when unknown
    std::uintptr_t high_ = 0;  // one past the highest
};

// The stack of the task running on this thread (null outside a task).
thread_local const StackPages* currentStack = nullptr;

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

    TaskRunner() : cores_(runtime::UsableCores()), kept_(std::max(kKeptAtLeast, kKeptPerCore * cores_)) {
        runtime::BoundHeapArenas(cores_);
    }

    void Start(std::function<void()> fn) {
        burst_.Rose(running_.fetch_add(1) + 1);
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

    // Slots come in blocks: a burst's thousands of slots, which live for good, then pin a few pages of the heap
    // instead of one page each among what the burst freed.
    slot* takeSlot() {
        std::lock_guard lock(mu_);
        if (spareSlots_.empty()) {
            slotBlocks_.push_back(std::make_unique<slot[]>(kSlotsPerBlock));
            for (std::size_t i = kSlotsPerBlock; i > 0; --i) {
                spareSlots_.push_back(&slotBlocks_.back()[i - 1]);
            }
        }
        slot* s = spareSlots_.back();
        spareSlots_.pop_back();
        return s;
    }

    // Waits for the next task in self.fn; false when the thread is to end.
    bool park(slot& self, const StackPages& stack) {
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
        if (!self.cv.wait_for(lock, kSurplusExpiry, ready) && leave(self, kept_)) {
            // What this thread's malloc cache holds is freed as it ends: the heap is to be trimmed once the
            // surplus is gone, also when a trim during the burst's tail had already reset the peak.
            surplusLeft_.store(true, std::memory_order_relaxed);
            return false;
        }
        if (!self.cv.wait_for(lock, kReleaseAfter - kSurplusExpiry, ready)) {
            // Idle for a while: what a burst took goes back to the system, while the thread stays for the next.
            lock.unlock();
            // A margin below the current frame for the calls this thread makes before it sleeps again.
            stack.Release(16 * static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)));
            const bool shrank = burst_.Ended(running_.load(std::memory_order_relaxed));
            if (surplusLeft_.exchange(false, std::memory_order_relaxed) || shrank) {
                trimHeap();
            }
            lock.lock();
        }
        // An idle thread ends after a while so that a burst does not keep its threads forever.
        if (!self.cv.wait_for(lock, kIdleExpiry - kReleaseAfter, ready) && leave(self, 0)) {
            return false;
        }
        self.cv.wait(lock, ready);
        return true;
    }

    // Takes a parked thread's slot off the stack when more than `keep` threads parked after it; true when the thread
    // is to end. False too when a Start took the slot already: its task is on the way.
    bool leave(slot& self, std::size_t keep) {
        std::lock_guard idle(mu_);
        auto it = std::find(idle_.begin(), idle_.end(), &self);
        if (it == idle_.end() || static_cast<std::size_t>(idle_.end() - it) <= keep) {
            return false;
        }
        idle_.erase(it);
        spareSlots_.push_back(&self);
        return true;
    }

    void loop(std::function<void()> fn) {
        // A stack overflow inside a task must still get its crash report.
        SignalStack signalStack;
        const StackPages stack;
        currentStack = &stack;
        slot& self = *takeSlot();
        for (;;) {
            run(fn);
            fn = nullptr;
            running_.fetch_sub(1);
            if (!park(self, stack)) {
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

    const std::size_t cores_;
    const std::size_t kept_;  // parked threads that stay past kSurplusExpiry
    SpinMutex mu_;            // held for a push or a pop only
    std::vector<slot*> idle_;
    static constexpr std::size_t kSlotsPerBlock = 256;
    std::vector<std::unique_ptr<slot[]>> slotBlocks_;  // never freed: see Start
    std::vector<slot*> spareSlots_;                    // not in use by a thread
    std::atomic<std::size_t> running_{0};
    runtime::BurstPeak burst_;              // of the running tasks, since the heap was last trimmed
    std::atomic<bool> surplusLeft_{false};  // threads of a burst ended since the heap was last trimmed
};

}  // namespace

void Go(std::function<void()> fn) {
    if (!runtime::Start(fn)) {
        TaskRunner::Get().Start(std::move(fn));
    }
}

TaskId CurrentTask() noexcept {
    if (const TaskId task = runtime::CurrentTaskId(); task != 0) {
        return task;
    }
    // Task records are aligned: an odd value never names one.
    thread_local const char marker = 0;
    return reinterpret_cast<TaskId>(&marker) | 1U;
}

std::size_t RunningTasks() { return runtime::Running() + (runtime::Enabled() ? 0 : TaskRunner::Get().Running()); }

void ReleaseStack() {
    if (runtime::ReleaseStack(256)) {
        return;
    }
    if (currentStack != nullptr) {
        // What lies just below Release's frame stays: its few locals and the madvise call; nothing below them is
        // read again before the stack grows there anew.
        currentStack->Release(256);
    }
}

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
    Go([&wg, f = std::move(fn)]() mutable {
        f();
        // The captures go before the waiter resumes, so nothing a task holds outlives `Wait` (a connection
        // freed on a pool thread while the process exits, an owner destroyed after its waiter returned).
        f = nullptr;
        wg.Done();
    });
}

}  // namespace kelvane::base
