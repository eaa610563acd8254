#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/chan.h"
#include "base/error.h"

namespace kelvane::base {

struct Unit {};

/// "context canceled" and "context deadline exceeded", compared with `Is`.
extern const Error& ErrCanceled;
extern const Error& ErrDeadlineExceeded;

/// Cancellation shaped like Go's context: a done channel that is closed once, the reason, callbacks, and
/// children that end with their parent. Copies refer to the same context.
class Context {
  public:
    struct Impl;
    /// A context that never ends.
    static Context Background();

    /// Closed when the context ends; usable in `Select`.
    [[nodiscard]] Chan<Unit>& Done() const;
    [[nodiscard]] bool IsDone() const;
    /// Empty while running; ErrCanceled or ErrDeadlineExceeded after.
    [[nodiscard]] Error Err() const;
    /// Waits until the context ends or d passes; true if it ended.
    bool WaitFor(std::chrono::nanoseconds d) const;
    void Wait() const;
    /// Runs fn on its own task when the context ends (at once if it already has). The returned function
    /// unregisters fn and reports whether it did so before fn was started.
    std::function<bool()> AfterFunc(std::function<void()> fn) const;

    /// Something to wake when a context ends, owned by the caller and registered without allocating.
    class Watcher {
      public:
        /// Called once, under the context's lock, when it ends: short and non-blocking, and it must not use
        /// the context.
        virtual void Wake() = 0;

      protected:
        ~Watcher() = default;

      private:
        friend struct Impl;
        friend class Context;
        Watcher* prev_ = nullptr;
        Watcher* next_ = nullptr;
        bool linked_ = false;
    };
    /// Registers w until `Unwatch` or the end of the context. False (nothing registered) when the context
    /// has ended already; a context that never ends registers nothing either and returns true.
    bool Watch(Watcher& w) const;
    /// Removes w (no effect if it is not registered). After it returns, `Wake` of w is not running and will
    /// not run, so w may go.
    void Unwatch(Watcher& w) const;

    explicit Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    [[nodiscard]] const std::shared_ptr<Impl>& impl() const { return impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

using CancelFunc = std::function<void()>;

/// A child that ends when cancel is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
/// A child that also ends after d, with ErrDeadlineExceeded.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

}  // namespace kelvane::base
