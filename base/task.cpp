#include "base/task.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

namespace kelvane::base {

namespace {

// Threads park here between tasks; a new task takes a parked thread or starts a fresh one, never waits. Each
// parked thread waits on a slot of its own, so that starting a task wakes exactly that thread and the shared
// lock only guards a stack of pointers (held for a push or a pop, never across a wake-up).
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
        if (s != nullptr) {
            // Notified under the slot's lock: the slot lives on the parked thread's stack, and that thread may
            // only leave once it holds this lock again.
            std::lock_guard lock(s->mu);
            s->fn = std::move(fn);
            s->ready = true;
            s->cv.notify_one();
            return;
        }
        std::thread([this, f = std::move(fn)]() mutable { loop(std::move(f)); }).detach();
    }

    std::size_t Running() const { return running_.load(); }

  private:
    struct slot {
        std::mutex mu;
        std::condition_variable cv;
        std::function<void()> fn;
        bool ready = false;
    };

    void loop(std::function<void()> fn) {
        slot self;
        for (;;) {
            run(fn);
            fn = nullptr;
            running_.fetch_sub(1);
            {
                // Last in, first out: the thread that parked last (warm caches) runs the next task, and the
                // ones at the bottom of the stack expire.
                std::lock_guard lock(mu_);
                idle_.push_back(&self);
            }
            std::unique_lock lock(self.mu);
            // An idle thread ends after a while so that a burst does not keep its threads forever.
            if (!self.cv.wait_for(lock, std::chrono::seconds(30), [&] { return self.ready; })) {
                std::lock_guard idle(mu_);
                auto it = std::find(idle_.begin(), idle_.end(), &self);
                if (it != idle_.end()) {
                    idle_.erase(it);
                    return;
                }
                // A Start took this slot already; its task is on the way (Start needs self.mu, held here).
            }
            self.cv.wait(lock, [&] { return self.ready; });
            fn = std::move(self.fn);
            self.fn = nullptr;
            self.ready = false;
        }
    }

    static void run(std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "panic: uncaught exception in task: %s\n", e.what());
            std::abort();
        }
    }

    std::mutex mu_;
    std::vector<slot*> idle_;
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
