#include "base/runtime.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/event.h"
#include "base/sanitizers.h"
#include "base/shared_mutex.h"
#include "base/task.h"

#if defined(KELVANE_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace kelvane::base {
namespace {

using namespace std::chrono_literals;
constexpr auto kLong = 20s;

TEST(Runtime, TimedWaitsRacingTheirWakeUpEndOnceAndTellTheTruth) {
    // Each waiter's deadline and its waker land at about the same moment, from a task or a thread: the waiter
    // must return once, and "set" only when the event was set.
    constexpr int kRounds = 2000;
    std::vector<std::unique_ptr<Event>> events;
    events.reserve(kRounds);
    for (int i = 0; i < kRounds; ++i) {
        events.push_back(std::make_unique<Event>());
    }
    std::atomic<int> lied{0};
    WaitGroup waiters;
    for (int i = 0; i < kRounds; ++i) {
        Event& e = *events[static_cast<std::size_t>(i)];
        Go(waiters, [&e, &lied, i] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(50 * (i % 7));
            if (e.WaitUntil(deadline) && !e.IsSet()) {
                lied.fetch_add(1);
            }
        });
    }
    WaitGroup setters;
    for (int part = 0; part < 2; ++part) {
        auto setAll = [&events, part] {
            for (std::size_t i = static_cast<std::size_t>(part); i < events.size(); i += 2) {
                events[i]->Set();
            }
        };
        if (part == 0) {
            Go(setters, setAll);
        } else {
            std::thread(setAll).join();
        }
    }
    setters.Wait();
    waiters.Wait();
    EXPECT_EQ(lied.load(), 0);
}

TEST(Runtime, PollOfATaskWaitsForReadinessOrItsTimeOut) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, other), 0);
    Chan<int> result(4);
    Chan<Unit> waiting(1);
    Go([&] {
        pollfd quiet{fds[0], POLLIN, 0};
        const timespec shortWait{0, 20'000'000};
        result.Send(runtime::Poll(&quiet, 1, &shortWait));  // nothing comes: the time-out ends it
        // Two descriptors, the second becomes readable while the task waits.
        pollfd two[2] = {{fds[0], POLLIN, 0}, {other[0], POLLIN, 0}};
        waiting.Send(Unit{});
        const int n = runtime::Poll(two, 2, nullptr);
        result.Send(n);
        result.Send(((two[1].revents & POLLIN) != 0 ? 1 : 0) + ((two[0].revents != 0) ? 10 : 0));
    });
    EXPECT_EQ(result.RecvFor(kLong), std::optional<int>(0));
    ASSERT_TRUE(waiting.RecvFor(kLong).has_value());
    ASSERT_EQ(::write(other[1], "x", 1), 1);
    EXPECT_EQ(result.RecvFor(kLong), std::optional<int>(1));
    EXPECT_EQ(result.RecvFor(kLong), std::optional<int>(1));  // only the second, readable
    for (int fd : {fds[0], fds[1], other[0], other[1]}) {
        ::close(fd);
    }
}

TEST(Runtime, TasksGoOnWhileEveryWorkerIsBlockedOutsideTheRuntime) {
    // A lock of the standard library held by one side makes a task that wants it block its worker's thread.
    // With every worker blocked so, a further task must still run, and a lock of base held across a wait must
    // be let go from wherever its task went on.
    std::mutex held;
    std::unique_lock lock(held);
    const std::size_t blockers = runtime::UsableCores();
    WaitGroup blocked;
    for (std::size_t i = 0; i < blockers; ++i) {
        Go(blocked, [&held] { std::lock_guard l(held); });
    }
    SharedMutex shared;
    Chan<Unit> ran(1);
    Chan<Unit> locked(1);
    Go([&] {
        std::unique_lock exclusive(shared);
        locked.Send(Unit{});
        Sleep(std::chrono::milliseconds(30));  // the task may go on on another worker
        exclusive.unlock();
        ran.Send(Unit{});
    });
    ASSERT_TRUE(locked.RecvFor(kLong).has_value());
    EXPECT_TRUE(ran.RecvFor(kLong).has_value());
    {
        std::shared_lock reader(shared);  // free again, whichever thread released it
    }
    lock.unlock();
    blocked.Wait();
}

#if defined(KELVANE_ASAN)
TEST(Runtime, WhatAQueuedTaskCapturedIsNoLeak) {
    if (!runtime::Enabled()) {
        GTEST_SKIP() << "a thread per task";
    }
    // The task waits in the queue behind tasks that block every worker, more of them than the watchdog adds
    // workers for in the meantime: until it starts, only its function holds what it captured.
    std::mutex held;
    std::unique_lock lock(held);
    WaitGroup blocked;
    for (std::size_t i = 0; i < runtime::UsableCores() + 64; ++i) {
        Go(blocked, [&held] { std::lock_guard l(held); });
    }
    Chan<Unit> ran(1);
    auto captured = std::make_shared<std::array<char, 4096>>();
    Go([ran, captured]() mutable { ran.Send(Unit{}); });
    captured.reset();
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    lock.unlock();
    blocked.Wait();
    EXPECT_TRUE(ran.RecvFor(kLong).has_value());
}
#endif

TEST(Runtime, WhatAParkedTaskKeepsOnItsStackSurvivesTheTrimAfterABurst) {
    // Bursts end again and again, and each end gives back the pages of the free stacks, while the next burst's
    // tasks already park with data deep on their stacks: none may find it cleared when it goes on.
    std::atomic<int> damaged{0};
    for (int round = 0; round < 40; ++round) {
        Chan<Unit> release;
        WaitGroup burst;
        for (int t = 0; t < 64; ++t) {
            Go(burst, [release, t, &damaged]() mutable {
                std::array<int, 8192> pattern{};  // 32 KiB: below the stack's first pages
                for (std::size_t i = 0; i < pattern.size(); ++i) {
                    pattern[i] = static_cast<int>(i) * 7 + t;
                }
                (void)release.Recv();
                for (std::size_t i = 0; i < pattern.size(); ++i) {
                    if (pattern[i] != static_cast<int>(i) * 7 + t) {
                        damaged.fetch_add(1);
                        return;
                    }
                }
            });
        }
        Sleep(std::chrono::milliseconds(2));
        release.Close();
        burst.Wait();
    }
    EXPECT_EQ(damaged.load(), 0);
}

}  // namespace
}  // namespace kelvane::base
