#include "internal/jwt/token_cache.h"
#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvane::jwt {
namespace {

std::shared_ptr<const ParsedToken> expiringAt(std::optional<base::Time> t) {
    auto p = std::make_shared<ParsedToken>();
    p->expiry = t;
    return p;
}

bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000 && !cond(); ++i) {
        base::Sleep(std::chrono::milliseconds(10));
    }
    return cond();
}

TEST(TokenCache, EntriesLiveUntilExpiryAtMostTheStoreTimeAndTheSweepRemovesThem) {
    auto clock = std::make_shared<base::FakeClock>();
    const base::Time start = clock->Now();
    expiringTokenCache cache(clock, std::chrono::minutes(30), std::chrono::seconds(15));
    cache.Set("short", expiringAt(start.Add(std::chrono::minutes(5))));
    cache.Set("long", expiringAt(start.Add(std::chrono::hours(2))));
    cache.Set("forever", expiringAt(std::nullopt));
    EXPECT_NE(cache.Get("short"), nullptr);
    EXPECT_NE(cache.Get("long"), nullptr);
    EXPECT_EQ(cache.Get("forever"), nullptr);  // no expiry: never returned
    EXPECT_EQ(cache.Get("other"), nullptr);

    clock->Advance(std::chrono::minutes(6));
    EXPECT_EQ(cache.Get("short"), nullptr);
    EXPECT_NE(cache.Get("long"), nullptr);
    // The sweep removes what has expired, the entry without expiry among it.
    EXPECT_TRUE(eventually([&] { return cache.Size() == 1; })) << cache.Size();

    clock->Advance(std::chrono::minutes(25));  // 31 minutes after it was stored
    EXPECT_EQ(cache.Get("long"), nullptr);
    EXPECT_TRUE(eventually([&] { return cache.Size() == 0; }));

    cache.Set("again", expiringAt(clock->Now().Add(std::chrono::hours(1))));
    cache.Clear();
    EXPECT_EQ(cache.Get("again"), nullptr);
    cache.Stop();
    cache.Stop();  // once is enough
}

}  // namespace
}  // namespace kelvane::jwt
