#include "base/task.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <thread>
#include <vector>

namespace kelvane::base {

namespace {

// Threads park here between tasks; a new task takes a parked thread or starts a fresh one, never waits.
class TaskRunner {
  public:
    static TaskRunner& Get() {
        // Never destroyed: parked threads may still reference it while the process exits.
        static auto* runner = new TaskRunner();
        return *runner;
    }

    void Start(std::function<void()> fn) {
        running_.fetch_add(1);
        {
            std::lock_guard lock(mu_);
            if (idle_ > 0) {
                --idle_;
                work_.push_back(std::move(fn));
                cv_.notify_one();
                return;
            }
        }
        std::thread([this, f = std::move(fn)]() mutable { loop(std::move(f)); }).detach();
    }

    std::size_t Running() const { return running_.load(); }

  private:
    void loop(std::function<void()> fn) {
        for (;;) {
            run(fn);
            fn = nullptr;
            running_.fetch_sub(1);
            std::unique_lock lock(mu_);
            ++idle_;
            // An idle thread ends after a while so that a burst does not keep its threads forever.
            if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !work_.empty(); })) {
                --idle_;
                return;
            }
            fn = std::move(work_.front());
            work_.pop_front();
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
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    int idle_ = 0;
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
