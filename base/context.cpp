#include "base/context.h"

#include <list>
#include <mutex>

#include "base/task.h"

namespace kelvane::base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::Impl {
    std::mutex mu;
    Chan<Unit> done;
    Error err;
    std::list<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    std::uint64_t nextId = 1;
    bool cancelable = true;
    Watcher* watchers = nullptr;

    void cancel(const Error& reason) {
        std::list<std::pair<std::uint64_t, std::function<void()>>> run;
        {
            std::lock_guard lock(mu);
            if (err) {
                return;
            }
            err = reason;
            run.swap(callbacks);
            // Woken under the lock, so that a watcher that unregisters afterwards knows Wake is over.
            for (Watcher* w = watchers; w != nullptr;) {
                Watcher* next = w->next_;
                w->prev_ = w->next_ = nullptr;
                w->linked_ = false;
                w->Wake();
                w = next;
            }
            watchers = nullptr;
        }
        done.Close();
        for (auto& [id, fn] : run) {
            Go(std::move(fn));
        }
    }
};

Context Context::Background() {
    // Owned by nobody (it is never freed): copies share no reference count, which every task would contend
    // on otherwise.
    static Impl* impl = [] {
        auto* i = new Impl();
        i->cancelable = false;
        return i;
    }();
    return Context(std::shared_ptr<Impl>(std::shared_ptr<Impl>(), impl));
}

Chan<Unit>& Context::Done() const { return impl_->done; }

bool Context::IsDone() const {
    if (!impl_->cancelable) {
        return false;  // shared by every task: no lock for a context that never ends
    }
    std::lock_guard lock(impl_->mu);
    return static_cast<bool>(impl_->err);
}

Error Context::Err() const {
    if (!impl_->cancelable) {
        return {};
    }
    std::lock_guard lock(impl_->mu);
    return impl_->err;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
    bool timedOut = false;
    impl_->done.RecvFor(d, &timedOut);
    return !timedOut;
}

void Context::Wait() const { impl_->done.Recv(); }

std::function<bool()> Context::AfterFunc(std::function<void()> fn) const {
    // Fixed when the context is made: a context that never ends needs no lock (it is shared by everyone).
    if (!impl_->cancelable) {
        return [] { return true; };
    }
    std::unique_lock lock(impl_->mu);
    if (impl_->err) {
        lock.unlock();
        Go(std::move(fn));
        return [] { return false; };
    }
    std::uint64_t id = impl_->nextId++;
    impl_->callbacks.emplace_back(id, std::move(fn));
    std::weak_ptr<Impl> weak = impl_;
    return [weak, id] {
        auto impl = weak.lock();
        if (!impl) {
            return false;
        }
        std::lock_guard l(impl->mu);
        for (auto it = impl->callbacks.begin(); it != impl->callbacks.end(); ++it) {
            if (it->first == id) {
                impl->callbacks.erase(it);
                return true;
            }
        }
        return false;
    };
}

bool Context::Watch(Watcher& w) const {
    if (!impl_->cancelable) {
        return true;
    }
    std::lock_guard lock(impl_->mu);
    if (impl_->err) {
        return false;
    }
    w.prev_ = nullptr;
    w.next_ = impl_->watchers;
    if (w.next_ != nullptr) {
        w.next_->prev_ = &w;
    }
    impl_->watchers = &w;
    w.linked_ = true;
    return true;
}

void Context::Unwatch(Watcher& w) const {
    if (!impl_->cancelable) {
        return;
    }
    std::lock_guard lock(impl_->mu);
    if (!w.linked_) {
        return;
    }
    if (w.prev_ != nullptr) {
        w.prev_->next_ = w.next_;
    } else {
        impl_->watchers = w.next_;
    }
    if (w.next_ != nullptr) {
        w.next_->prev_ = w.prev_;
    }
    w.prev_ = w.next_ = nullptr;
    w.linked_ = false;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
    auto impl = std::make_shared<Context::Impl>();
    std::weak_ptr<Context::Impl> weak = impl;
    if (!parent.impl()->cancelable) {
        CancelFunc cancel = [weak] {
            if (auto child = weak.lock()) {
                child->cancel(ErrCanceled);
            }
        };
        return {Context(impl), cancel};
    }
    std::weak_ptr<Context::Impl> weakParent = parent.impl();
    auto stop = parent.AfterFunc([weak, weakParent] {
        auto child = weak.lock();
        auto up = weakParent.lock();
        if (child && up) {
            child->cancel(Context(up).Err());
        }
    });
    CancelFunc cancel = [weak, stop] {
        stop();
        if (auto child = weak.lock()) {
            child->cancel(ErrCanceled);
        }
    };
    return {Context(impl), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
    auto [ctx, cancel] = WithCancel(parent);
    std::weak_ptr<Context::Impl> weak = ctx.impl();
    // The watcher holds only a weak reference, so a forgotten context does not live until its deadline.
    Go([weak, d, done = ctx.Done()]() mutable {
        bool timedOut = false;
        done.RecvFor(d, &timedOut);
        if (timedOut) {
            if (auto impl = weak.lock()) {
                impl->cancel(ErrDeadlineExceeded);
            }
        }
    });
    return {ctx, cancel};
}

}  // namespace kelvane::base
