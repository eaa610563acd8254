#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "base/task.h"
#include "base/testing/wait.h"
#include "net/testing/fd_count.h"

namespace kelvane::testing {

/// Counts open descriptors and running tasks when made; when destroyed, expects that the test left neither
/// behind. Both are polled for up to ten seconds first, because closing and task ends are asynchronous in places.
class LeakCheck {
  public:
    LeakCheck() : fds_(OpenFdCount()), tasks_(base::RunningTasks()) {}
    ~LeakCheck() {
        EXPECT_LE(WaitFdCountAtMost(fds_, std::chrono::seconds(10)), fds_) << "descriptors leaked";
        WaitUntil([&] { return base::RunningTasks() <= tasks_; });
        EXPECT_LE(base::RunningTasks(), tasks_) << "tasks left running";
    }
    LeakCheck(const LeakCheck&) = delete;
    LeakCheck& operator=(const LeakCheck&) = delete;

  private:
    std::size_t fds_;
    std::size_t tasks_;
};

}  // namespace kelvane::testing
