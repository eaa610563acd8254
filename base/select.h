#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/chan.h"

namespace kelvane::base {

class Context;

/// Waits on several channels, a context and a time-out at once, like Go's select; exactly one handler runs.
///   Select().Recv(ch, [&](std::optional<int> v) {...}).Done(ctx, [&] {...}).After(d, [&] {...}).Wait();
/// A closed channel is ready and hands its handler nullopt. With `Default`, Wait never blocks.
class Select {
  public:
    template <typename T, typename F>
    Select& Recv(Chan<T>& ch, F handler) {
        Chan<T>* c = &ch;
        cases_.push_back({c, [c, handler]() mutable -> std::function<void()> {
                              bool closed = false;
                              auto v = c->TryRecv(&closed);
                              if (!v && !closed) {
                                  return nullptr;
                              }
                              return [handler, v = std::move(v)]() mutable { handler(std::move(v)); };
                          }});
        return *this;
    }
    /// Ready when ctx is done.
    Select& Done(const Context& ctx, std::function<void()> handler);
    Select& After(std::chrono::nanoseconds d, std::function<void()> handler);
    Select& Default(std::function<void()> handler);
    /// Blocks until one case is ready and runs its handler.
    void Wait();

  private:
    struct Case {
        Selectable* source;
        // Takes the value if one is ready and returns the handler call; runs nothing itself, so the handler
        // runs only after Wait has let go of every channel (it may destroy them).
        std::function<std::function<void()>()> take;
    };
    std::vector<Case> cases_;
    std::optional<std::chrono::nanoseconds> after_;
    std::function<void()> afterHandler_;
    std::function<void()> default_;
};

}  // namespace kelvane::base
