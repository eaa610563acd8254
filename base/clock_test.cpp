#include "base/clock.h"

#include <gtest/gtest.h>

namespace kelvane::base {
namespace {

TEST(FakeClock, TickersAndTimersFireOnAdvance) {
    FakeClock clock;
    Time start = clock.Now();
    auto ticker = clock.NewTicker(std::chrono::seconds(1));
    auto timer = clock.NewTimer(std::chrono::seconds(5));
    EXPECT_EQ(clock.Waiters(), 2);
    EXPECT_FALSE(ticker->C().TryRecv().has_value());
    clock.Advance(std::chrono::seconds(1));
    auto t = ticker->C().TryRecv();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Sub(start), std::chrono::seconds(1));
    // Capacity 1: three periods at once leave one tick.
    clock.Advance(std::chrono::seconds(3));
    EXPECT_TRUE(ticker->C().TryRecv().has_value());
    EXPECT_FALSE(ticker->C().TryRecv().has_value());
    EXPECT_FALSE(timer->C().TryRecv().has_value());
    clock.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(timer->C().TryRecv().has_value());
    EXPECT_FALSE(timer->Stop());
    ticker->Stop();
    EXPECT_EQ(clock.Waiters(), 0);
}

TEST(RealClock, TickerTicks) {
    auto ticker = RealClock()->NewTicker(std::chrono::milliseconds(2));
    EXPECT_TRUE(ticker->C().RecvFor(std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(ticker->C().RecvFor(std::chrono::seconds(10)).has_value());
    auto timer = RealClock()->NewTimer(std::chrono::hours(1));
    EXPECT_TRUE(timer->Stop());
}

}  // namespace
}  // namespace kelvane::base
