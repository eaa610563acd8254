#include "utils/atomic/atomic_flag.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelvane::atomic {
namespace {

TEST(AtomicFlagTest, ReportsOnlyChanges) {
    AtomicFlag f;
    EXPECT_FALSE(f.IsSet());
    EXPECT_FALSE(f.Unset());
    EXPECT_TRUE(f.Set());
    EXPECT_FALSE(f.Set());
    EXPECT_TRUE(f.IsSet());
    EXPECT_TRUE(f.Unset());
    EXPECT_FALSE(f.Unset());
    EXPECT_FALSE(f.IsSet());
}

TEST(AtomicFlagTest, OneWinnerAmongConcurrentSetters) {
    AtomicFlag f;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    threads.reserve(16);
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            if (f.Set()) {
                ++winners;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(winners.load(), 1);
}

}  // namespace
}  // namespace kelvane::atomic
