#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/runtime.h"

namespace kelvane::base {

/// Runs fn on a task of its own at once. Idle threads of earlier tasks are reused; there is no cap and no
/// queue, so a task never waits behind another.
void Go(std::function<void()> fn);

/// Gives the pages of the calling task's stack below the caller's frame back to the system: for a task that is
/// about to wait long after deep calls (a stream's handler waiting for the stream's end), so that the wait holds
/// only the stack it needs. The pages come back zeroed when the stack grows there again. No effect outside a
/// task started with `Go`.
void ReleaseStack();

/// Names the running task (or, outside tasks, the thread) while it runs: a task may go on on another thread after a
/// wait, so a thread's id does not tell tasks apart. Never 0.
using TaskId = std::uintptr_t;
TaskId CurrentTask() noexcept;

/// How many tasks started with `Go` are running now (tests poll it to see that nothing was left behind).
std::size_t RunningTasks();

/// Waits for a group of tasks, like Go's sync.WaitGroup.
class WaitGroup {
  public:
    void Add(int n = 1);
    void Done();
    void Wait();

  private:
    std::mutex mu_;
    runtime::CondVar cv_;
    int count_ = 0;
};

/// Starts fn with `Go` and counts it in wg; fn and its captures are destroyed before the task counts as done.
void Go(WaitGroup& wg, std::function<void()> fn);

}  // namespace kelvane::base
