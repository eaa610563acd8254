#include "base/context.h"

#include <gtest/gtest.h>

#include "base/select.h"

namespace kelvane::base {
namespace {

constexpr auto kLong = std::chrono::seconds(10);

TEST(Context, CancelEndsChildrenAndRunsCallbacks) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [child, cancelChild] = WithCancel(parent);
    Chan<int> called(1);
    child.AfterFunc([&] { called.Send(1); });
    EXPECT_FALSE(child.IsDone());
    cancelParent();
    EXPECT_TRUE(child.WaitFor(kLong));
    EXPECT_TRUE(Is(child.Err(), ErrCanceled));
    EXPECT_TRUE(called.RecvFor(kLong).has_value());
    cancelChild();  // harmless after the fact
}

TEST(Context, TimeoutEndsWithDeadlineExceeded) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(5));
    bool done = false;
    Select().Done(ctx, [&] { done = true; }).After(kLong, [] {}).Wait();
    EXPECT_TRUE(done);
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
    cancel();
}

TEST(Context, StoppedCallbackNeverRuns) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    bool ran = false;
    auto stop = ctx.AfterFunc([&] { ran = true; });
    EXPECT_TRUE(stop());
    cancel();
    EXPECT_FALSE(stop());
    EXPECT_FALSE(ran);
    EXPECT_FALSE(Context::Background().IsDone());
}

TEST(Context, WatchersAreWokenOnceUnlessUnwatched) {
    struct counter final : Context::Watcher {
        int wakes = 0;
        void Wake() override { ++wakes; }
    };
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [ctx, cancel] = WithCancel(parent);
    counter first, middle, last, late;
    EXPECT_TRUE(ctx.Watch(first));
    EXPECT_TRUE(ctx.Watch(middle));
    EXPECT_TRUE(ctx.Watch(last));
    ctx.Unwatch(middle);  // from inside the list
    ctx.Unwatch(middle);  // twice is harmless
    cancelParent();       // reaches the child
    EXPECT_TRUE(ctx.WaitFor(kLong));
    EXPECT_EQ(first.wakes, 1);
    EXPECT_EQ(middle.wakes, 0);
    EXPECT_EQ(last.wakes, 1);
    ctx.Unwatch(first);  // after the end: nothing left to remove
    cancel();
    EXPECT_EQ(first.wakes, 1);
    EXPECT_FALSE(ctx.Watch(late));  // ended already
    EXPECT_EQ(late.wakes, 0);
    EXPECT_TRUE(Context::Background().Watch(late));  // never ends, never wakes
    Context::Background().Unwatch(late);
}

}  // namespace
}  // namespace kelvane::base
