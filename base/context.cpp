#include "base/context.h"

#include <atomic>
#include <list>
#include <mutex>
#include <optional>

#include "base/task.h"

namespace kelvane::base {

const Error& ErrCanceled = Error::Lasting("context canceled");
const Error& ErrDeadlineExceeded = Error::Lasting("context deadline exceeded");

// One allocation per context: the done channel is made only when someone asks for it, and children are
// linked into their parent's list through themselves.
struct Context::Impl : std::enable_shared_from_this<Impl> {
    std::mutex mu;
    // Set under mu after err, which never changes afterwards: IsDone and Err read it without the lock.
    std::atomic<bool> ended{false};
    Error err;
    std::optional<Chan<Unit>> done;  // made by the first Done(): most contexts are never waited on
    std::list<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    std::uint64_t nextId = 1;
    bool cancelable = true;
    Watcher* watchers = nullptr;

    // The children not yet ended, linked under this context's lock through their sibling links.
    Impl* firstChild = nullptr;
    // Held by a child so that it can leave the parent's list when it ends or goes; empty under a context that
    // never ends.
    std::shared_ptr<Impl> parent;
    // Under the parent's lock: the sibling links, whether this child is in the parent's list, and the
    // reference a parent's cancel takes while it ends the children (it owns these after unlinking them).
    Impl* prevSibling = nullptr;
    Impl* nextSibling = nullptr;
    bool linked = false;
    std::shared_ptr<Impl> ending;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    Impl(Impl&&) = delete;
    Impl& operator=(Impl&&) = delete;
    ~Impl() { leaveParent(); }

    void unlinkChildLocked(Impl* c) {
        if (c->prevSibling != nullptr) {
            c->prevSibling->nextSibling = c->nextSibling;
        } else {
            firstChild = c->nextSibling;
        }
        if (c->nextSibling != nullptr) {
            c->nextSibling->prevSibling = c->prevSibling;
        }
        c->prevSibling = c->nextSibling = nullptr;
        c->linked = false;
    }

    // Called when this context ends (by the one cancel that ended it) or goes (then nothing else refers to
    // it): the parent keeps no pointer to it afterwards, and it no longer holds the parent.
    void leaveParent() {
        if (!parent) {
            return;
        }
        {
            std::lock_guard lock(parent->mu);
            if (linked) {
                parent->unlinkChildLocked(this);
            }
        }
        parent.reset();
    }

    void cancel(const Error& reason) {
        std::list<std::pair<std::uint64_t, std::function<void()>>> run;
        Chan<Unit>* closing = nullptr;
        Impl* children = nullptr;  // taken out of the list, each held by its `ending`, chained by nextSibling
        {
            std::lock_guard lock(mu);
            if (ended.load(std::memory_order_relaxed)) {
                return;
            }
            err = reason;
            ended.store(true, std::memory_order_release);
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
            if (done) {
                closing = &*done;
            }
            for (Impl* c = firstChild; c != nullptr;) {
                Impl* next = c->nextSibling;
                unlinkChildLocked(c);
                // A child whose last reference is gone waits in its destructor for this lock: it is skipped.
                if (auto held = c->weak_from_this().lock()) {
                    c->ending = std::move(held);
                    c->nextSibling = children;
                    children = c;
                }
                c = next;
            }
        }
        if (closing != nullptr) {
            closing->Close();
        }
        // Outside this lock: a child's own end takes this lock to leave the list, and a child may go here.
        while (children != nullptr) {
            std::shared_ptr<Impl> c = std::move(children->ending);
            children = std::exchange(c->nextSibling, nullptr);
            c->cancel(reason);
        }
        leaveParent();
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
        i->done.emplace();  // never closed; made now so that Done needs no lock here
        return i;
    }();
    return Context(std::shared_ptr<Impl>(std::shared_ptr<Impl>(), impl));
}

Chan<Unit>& Context::Done() const {
    if (!impl_->cancelable) {
        return *impl_->done;
    }
    std::lock_guard lock(impl_->mu);
    if (!impl_->done) {
        impl_->done.emplace();
        if (impl_->ended.load(std::memory_order_relaxed)) {
            impl_->done->Close();  // asked after the end: closed from the start
        }
    }
    return *impl_->done;
}

bool Context::IsDone() const { return impl_->cancelable && impl_->ended.load(std::memory_order_acquire); }

Error Context::Err() const {
    if (!IsDone()) {
        return {};
    }
    return impl_->err;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
    bool timedOut = false;
    Done().RecvFor(d, &timedOut);
    return !timedOut;
}

void Context::Wait() const { Done().Recv(); }

std::function<bool()> Context::AfterFunc(std::function<void()> fn) const {
    // Fixed when the context is made: a context that never ends needs no lock (it is shared by everyone).
    if (!impl_->cancelable) {
        return [] { return true; };
    }
    std::unique_lock lock(impl_->mu);
    if (impl_->ended.load(std::memory_order_relaxed)) {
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
    if (impl_->ended.load(std::memory_order_relaxed)) {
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
    const auto& up = parent.impl();
    if (up->cancelable) {
        impl->parent = up;  // before the link: a cancel of the parent may reach the child at once
        Error ended;
        {
            std::lock_guard lock(up->mu);
            if (up->ended.load(std::memory_order_relaxed)) {
                ended = up->err;
            } else {
                impl->nextSibling = up->firstChild;
                if (impl->nextSibling != nullptr) {
                    impl->nextSibling->prevSibling = impl.get();
                }
                up->firstChild = impl.get();
                impl->linked = true;
            }
        }
        if (ended) {
            impl->cancel(ended);  // a child of an ended context ends at once, with the parent's reason
        }
    }
    std::weak_ptr<Context::Impl> weak = impl;
    return {Context(std::move(impl)), CancelFunc([weak = std::move(weak)] {
                if (auto child = weak.lock()) {
                    child->cancel(ErrCanceled);
                }
            })};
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
