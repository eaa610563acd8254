#include "base/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "base/task.h"

namespace kelvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Event, SetBeforeTheWaitEndsItAtOnce) {
    Event e;
    EXPECT_FALSE(e.IsSet());
    e.Set();
    e.Set();  // twice is harmless
    EXPECT_TRUE(e.IsSet());
    e.Wait();
    EXPECT_TRUE(e.WaitUntil(Event::Clock::now() - 1s));  // a passed deadline still sees it set
    EXPECT_TRUE(e.WaitUntil(Event::Clock::time_point::max()));
}

TEST(Event, DeadlinePassesWhileUnsetThenASetStillCounts) {
    Event e;
    EXPECT_FALSE(e.WaitUntil(Event::Clock::now() - 1s));
    EXPECT_FALSE(e.WaitUntil(Event::Clock::time_point()));
    const auto start = Event::Clock::now();
    EXPECT_FALSE(e.WaitUntil(start + 20ms));
    EXPECT_GE(Event::Clock::now(), start + 20ms);  // not before its deadline
    EXPECT_FALSE(e.IsSet());
    e.Set();
    EXPECT_TRUE(e.WaitUntil(Event::Clock::now() + 10s));
}

// A set while others sleep on it wakes every one of them, with what the setter wrote before it visible (the
// thread sanitizer checks the ordering). Many rounds, so that sets also land between a waiter's check and
// its sleep.
TEST(Event, SetDuringTheWaitWakesEveryWaiterWithTheSettersWrites) {
    constexpr int kRounds = 300;
    constexpr int kWaiters = 3;
    for (int round = 0; round < kRounds; ++round) {
        auto e = std::make_shared<Event>();
        auto value = std::make_shared<int>(0);
        std::atomic<int> seen{0};
        WaitGroup wg;
        for (int i = 0; i < kWaiters; ++i) {
            Go(wg, [&seen, e, value, round, timed = i % 2 == 0] {
                bool set = true;
                if (timed) {
                    set = e->WaitUntil(Event::Clock::now() + 10s);
                } else {
                    e->Wait();
                }
                if (set && *value == round + 1) {
                    seen.fetch_add(1);
                }
            });
        }
        *value = round + 1;
        e->Set();
        wg.Wait();
        ASSERT_EQ(seen.load(), kWaiters) << "round " << round;
    }
}

}  // namespace
}  // namespace kelvane::base
