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

}  // namespace
}  // namespace kelvane::base
