#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <vector>

#include "base/select.h"
#include "base/task.h"
#include "base/testing/wait.h"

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

// The done channel is made when first asked for: asked before, during and after the end, from several tasks
// at once, it is one channel and every receiver sees it closed.
TEST(Context, DoneIsOneChannelClosedForEveryoneWhenEverAsked) {
    enum class ask { before, during, after };
    for (ask when : {ask::before, ask::during, ask::after}) {
        SCOPED_TRACE(static_cast<int>(when));
        auto [parent, cancelParent] = WithCancel(Context::Background());
        auto made = WithCancel(parent);  // not bound: the tasks below capture the context
        const Context ctx = made.first;
        const CancelFunc cancel = made.second;
        constexpr int kTasks = 8;
        Chan<Chan<Unit>*> seen(kTasks);
        WaitGroup wg;
        auto askAll = [&] {
            for (int i = 0; i < kTasks; ++i) {
                Go(wg, [&, c = ctx] {
                    Chan<Unit>& done = c.Done();
                    bool timedOut = false;
                    done.RecvFor(kLong, &timedOut);
                    seen.Send(timedOut ? nullptr : &done);
                });
            }
        };
        if (when != ask::after) {
            askAll();
        }
        if (when == ask::before) {
            ASSERT_TRUE(kelvane::testing::WaitUntil([&] { return ctx.Done().WaitingReceivers() == kTasks; }));
        }
        if (when == ask::after) {
            cancel();
        } else {
            cancelParent();  // through the parent: the child's channel closes with it
        }
        if (when == ask::after) {
            askAll();
        }
        wg.Wait();
        Chan<Unit>* first = &ctx.Done();
        for (int i = 0; i < kTasks; ++i) {
            EXPECT_EQ(seen.Recv().value_or(nullptr), first);
        }
        EXPECT_TRUE(first->IsClosed());
        EXPECT_TRUE(ctx.WaitFor(std::chrono::nanoseconds(0)));
        bool picked = false;
        Select().Done(ctx, [&] { picked = true; }).Default([] {}).Wait();
        EXPECT_TRUE(picked);
        EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
    }
}

// A callback registered while another task cancels runs exactly when its stop function says it was not stopped.
TEST(Context, AfterFuncRacingCancelRunsOnceOrIsStopped) {
    constexpr int kRounds = 200;
    std::atomic<int> runs{0};
    int kept = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto [ctx, cancel] = WithCancel(Context::Background());
        WaitGroup wg;
        Go(wg, [cancel = cancel] { cancel(); });
        auto stop = ctx.AfterFunc([&] { runs.fetch_add(1); });
        if (i % 2 == 0) {
            kept += stop() ? 0 : 1;  // stopped in time: it never runs
        } else {
            ++kept;  // left registered: it runs once the cancel is over
        }
        wg.Wait();
        EXPECT_FALSE(stop());  // run or removed: nothing left to stop
    }
    EXPECT_TRUE(kelvane::testing::WaitUntil([&] { return runs.load() == kept; }));
    EXPECT_EQ(runs.load(), kept);
}

TEST(Context, ChildrenEndWithTheirParentAndLeaveItWhenTheyGo) {
    // A child of an ended context is ended when made, with the parent's reason.
    auto [timed, cancelTimed] = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
    ASSERT_TRUE(timed.WaitFor(kLong));
    auto [late, cancelLate] = WithCancel(timed);
    EXPECT_TRUE(late.IsDone());
    EXPECT_EQ(late.Err(), ErrDeadlineExceeded);
    cancelTimed();

    // Grandchildren end with the root; children that ended or went before are no longer reached.
    auto [root, cancelRoot] = WithCancel(Context::Background());
    auto [kept, cancelKept] = WithCancel(root);
    auto [grandchild, cancelGrandchild] = WithCancel(kept);
    auto [ownEnd, cancelOwnEnd] = WithCancel(root);
    cancelOwnEnd();
    EXPECT_TRUE(ownEnd.IsDone());
    EXPECT_FALSE(root.IsDone());
    CancelFunc cancelGone;
    {
        auto [gone, cancel] = WithCancel(root);
        cancelGone = cancel;  // the context goes here; its cancel stays and does nothing
    }
    cancelRoot();
    EXPECT_TRUE(kept.IsDone());
    EXPECT_TRUE(grandchild.IsDone());
    EXPECT_TRUE(grandchild.Done().IsClosed());
    EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
    cancelGone();

    // A parent's end racing its children's own ends and their going, from other tasks.
    for (int round = 0; round < 50; ++round) {
        auto [parent, cancelParent] = WithCancel(Context::Background());
        WaitGroup wg;
        std::vector<std::pair<Context, CancelFunc>> children;
        children.reserve(16);
        for (int i = 0; i < 16; ++i) {
            children.push_back(WithCancel(parent));
        }
        std::vector<Context> stay;
        for (int i = 0; i < 16; ++i) {
            auto child = std::move(children[i]);
            if (i % 2 == 0) {
                stay.push_back(child.first);
            }
            Go(wg, [child = std::move(child), i]() mutable {
                if (i % 4 < 2) {
                    child.second();
                }
                child.first = Context::Background();  // its last reference goes, unless kept
                child.second = nullptr;
            });
        }
        cancelParent();
        wg.Wait();
        for (const auto& c : stay) {
            EXPECT_TRUE(c.IsDone());
        }
    }
}

}  // namespace
}  // namespace kelvane::base
