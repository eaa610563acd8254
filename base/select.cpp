#include "base/select.h"

#include "base/context.h"

namespace kelvane::base {

Select& Select::Done(const Context& ctx, std::function<void()> handler) {
    return Recv(ctx.Done(), [h = std::move(handler)](const std::optional<Unit>&) { h(); });
}

Select& Select::After(std::chrono::nanoseconds d, std::function<void()> handler) {
    after_ = d;
    afterHandler_ = std::move(handler);
    return *this;
}

Select& Select::Default(std::function<void()> handler) {
    default_ = std::move(handler);
    return *this;
}

void Select::Wait() {
    auto takeAny = [&]() -> std::function<void()> {
        for (auto& c : cases_) {
            if (auto run = c.take()) {
                return run;
            }
        }
        return nullptr;
    };
    if (auto run = takeAny()) {
        run();
        return;
    }
    if (default_) {
        default_();
        return;
    }
    Waiter waiter;
    for (auto& c : cases_) {
        c.source->AddWaiter(&waiter);
    }
    auto unregister = [&] {
        for (auto& c : cases_) {
            c.source->RemoveWaiter(&waiter);
        }
    };
    const auto deadline =
        after_ ? std::chrono::steady_clock::now() + *after_ : std::chrono::steady_clock::time_point::max();
    for (;;) {
        // Registered before this check, so a change after it cannot be missed.
        if (auto run = takeAny()) {
            unregister();
            run();
            return;
        }
        if (after_) {
            if (!waiter.WaitUntil(deadline) && std::chrono::steady_clock::now() >= deadline) {
                auto run = takeAny();
                unregister();
                if (run) {
                    run();
                } else if (afterHandler_) {
                    afterHandler_();
                }
                return;
            }
        } else {
            waiter.Wait();
        }
    }
}

}  // namespace kelvane::base
