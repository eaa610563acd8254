#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/runtime.h"
#include "base/select.h"
#include "base/spin_mutex.h"
#include "base/task.h"
#include "base/testing/wait.h"

namespace kelvane::base {
namespace {

constexpr auto kLong = std::chrono::seconds(10);

TEST(Chan, HandOverWaitsForReceiver) {
    Chan<int> ch;
    Chan<int> sent(1);
    WaitGroup wg;
    Go(wg, [&] {
        ch.Send(1);
        sent.Send(1);
    });
    // While nobody receives, the sender stays blocked (a wrong implementation would let it through).
    bool timedOut = false;
    sent.RecvFor(std::chrono::milliseconds(20), &timedOut);
    EXPECT_TRUE(timedOut);
    auto v = ch.RecvFor(kLong);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 1);
    EXPECT_TRUE(sent.RecvFor(kLong).has_value());
    wg.Wait();
}

TEST(Chan, UnbufferedTrySendNeedsWaitingReceiver) {
    Chan<int> ch;
    EXPECT_FALSE(ch.TrySend(1));
    Chan<int> buffered(1);
    EXPECT_TRUE(buffered.TrySend(1));
    EXPECT_FALSE(buffered.TrySend(2));
    EXPECT_EQ(*buffered.Recv(), 1);
}

TEST(Chan, CloseDrainsThenReportsClosed) {
    Chan<std::string> ch(2);
    ch.Send("a");
    ch.Close();
    EXPECT_FALSE(ch.Send("b"));
    EXPECT_EQ(*ch.Recv(), "a");
    EXPECT_FALSE(ch.Recv().has_value());
    bool closed = false;
    EXPECT_FALSE(ch.TryRecv(&closed).has_value());
    EXPECT_TRUE(closed);
}

TEST(Chan, CloseWakesBlockedSender) {
    Chan<int> ch;
    Chan<bool> result(1);
    WaitGroup wg;
    Go(wg, [&] { result.Send(ch.Send(1)); });
    ch.Close();
    // Whether the close came before or during the hand-over, the send fails and returns.
    auto r = result.RecvFor(kLong);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    wg.Wait();
}

TEST(Select, PicksReadyChannelAndTimesOut) {
    Chan<int> a, b(1);
    b.Send(7);
    int got = 0;
    Select().Recv(a, [&](std::optional<int>) { got = -1; }).Recv(b, [&](std::optional<int> v) { got = *v; }).Wait();
    EXPECT_EQ(got, 7);

    bool timedOut = false;
    Select().Recv(a, [&](std::optional<int>) {}).After(std::chrono::milliseconds(5), [&] { timedOut = true; }).Wait();
    EXPECT_TRUE(timedOut);

    bool def = false;
    Select().Recv(a, [&](std::optional<int>) {}).Default([&] { def = true; }).Wait();
    EXPECT_TRUE(def);
}

TEST(Select, WakesOnLaterSendAndTakesHandOver) {
    Chan<int> a;
    WaitGroup wg;
    Go(wg, [&] { a.Send(3); });
    int got = 0;
    Select().Recv(a, [&](std::optional<int> v) { got = *v; }).After(kLong, [] {}).Wait();
    EXPECT_EQ(got, 3);
    wg.Wait();
}

TEST(Select, WaitingSelectTakesTrySend) {
    Chan<int> ch;
    Chan<int> got(1);
    WaitGroup wg;
    Go(wg, [&] { Select().Recv(ch, [&](std::optional<int> v) { got.Send(v.value_or(-1)); }).Wait(); });
    while (ch.WaitingReceivers() == 0) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(ch.TrySend(5));
    auto v = got.RecvFor(kLong);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 5);
    wg.Wait();
}

TEST(Task, RunsConcurrentlyWithoutCapAndCounts) {
    // Every task blocks until all have started: a capped or queued runner would deadlock here.
    constexpr int kTasks = 64;
    Chan<int> started(kTasks);
    Chan<int> release;
    WaitGroup wg;
    for (int i = 0; i < kTasks; ++i) {
        Go(wg, [&] {
            started.Send(1);
            release.Recv();
        });
    }
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(started.RecvFor(kLong).has_value());
    }
    EXPECT_GE(RunningTasks(), static_cast<std::size_t>(kTasks));
    release.Close();
    wg.Wait();
}

TEST(Task, CapturesAreGoneWhenTheWaitReturns) {
    // The capture's destructor looks for the waiter's sign that Wait has returned; it must not see it.
    struct Capture {
        Chan<Unit> waited;
        std::shared_ptr<std::atomic<int>> seen;
        ~Capture() {
            if (seen) {
                seen->store(waited.RecvFor(std::chrono::milliseconds(200)) ? 1 : 2);
            }
        }
    };
    auto seen = std::make_shared<std::atomic<int>>(0);
    Chan<Unit> waited(1);
    {
        WaitGroup wg;
        auto capture = std::make_shared<Capture>();
        capture->waited = waited;
        capture->seen = seen;
        Go(wg, [c = std::move(capture)] {});
        wg.Wait();
        waited.TrySend(Unit{});
        EXPECT_EQ(seen->load(), 2);
    }
}

TEST(Task, BurstsFromSeveralStartersAllRunOnce) {
    // Short tasks from several threads at once: most land on threads that are parking or just parked, the
    // hand-over that must lose nothing and run nothing twice.
    constexpr int kStarters = 4;
    constexpr int kPerStarter = 5000;
    std::atomic<int> ran{0};
    Chan<int> allRan(1);
    std::vector<std::thread> starters;
    starters.reserve(kStarters);
    for (int s = 0; s < kStarters; ++s) {
        starters.emplace_back([&] {
            for (int i = 0; i < kPerStarter; ++i) {
                Go([&] {
                    if (ran.fetch_add(1) + 1 == kStarters * kPerStarter) {
                        allRan.Send(1);
                    }
                });
            }
        });
    }
    for (auto& t : starters) {
        t.join();
    }
    ASSERT_TRUE(allRan.RecvFor(kLong).has_value()) << ran.load() << " of " << kStarters * kPerStarter << " ran";
    EXPECT_EQ(ran.load(), kStarters * kPerStarter);
}

std::size_t threadsOfProcess() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Runs n tasks that each wait until all n have started, then lets them end.
void runTogether(int n) {
    Chan<int> started(n);
    Chan<int> release;
    WaitGroup wg;
    for (int i = 0; i < n; ++i) {
        Go(wg, [&] {
            started.Send(1);
            release.Recv();
        });
    }
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(started.RecvFor(kLong).has_value());
    }
    release.Close();
    wg.Wait();
}

TEST(Task, ABurstsThreadsEndSoonAfterItAndTheRunnerStillStartsTasks) {
    // Each parked thread holds a stack and its malloc cache: after a burst they must not stay for minutes.
    constexpr int kBurst = 400;
    const std::size_t before = threadsOfProcess();
    if (runtime::Enabled()) {
        // User-space tasks: the burst runs on the workers there are, and its tasks are gone once it ends.
        runTogether(kBurst);
        EXPECT_LT(threadsOfProcess(), before + kBurst / 2);
        EXPECT_TRUE(testing::WaitUntil([] { return RunningTasks() == 0; }, std::chrono::seconds(60)));
        runTogether(kBurst);
        return;
    }
    runTogether(kBurst);
    EXPECT_GE(threadsOfProcess(), before + kBurst / 2);
    EXPECT_TRUE(testing::WaitUntil([&] { return threadsOfProcess() < before + kBurst / 2; }, std::chrono::seconds(60)))
        << threadsOfProcess() << " threads, " << before << " before the burst";
    // The slots of the ended threads serve the next ones.
    runTogether(kBurst);
}

TEST(SpinMutex, ExcludesUnderContention) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    SpinMutex mu;
    long counter = 0;  // plain on purpose: only the lock keeps the increments apart
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard lock(mu);
                ++counter;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

}  // namespace
}  // namespace kelvane::base
