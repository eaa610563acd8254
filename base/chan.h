#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime.h"

namespace kelvane::base {

/// Something a blocked `Select` waits on; channels signal every registered waiter on each change.
class Waiter {
  public:
    void Notify() {
        {
            std::lock_guard lock(mu_);
            signaled_ = true;
        }
        cv_.notify_all();
    }
    /// Waits until notified or the deadline; returns false on time-out.
    template <typename TimePoint>
    bool WaitUntil(const TimePoint& deadline) {
        std::unique_lock lock(mu_);
        bool ok = cv_.wait_until(lock, deadline, [&] { return signaled_; });
        signaled_ = false;
        return ok;
    }
    void Wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return signaled_; });
        signaled_ = false;
    }

  private:
    std::mutex mu_;
    runtime::CondVar cv_;
    bool signaled_ = false;
};

/// The readiness side of a channel that `Select` needs, independent of the element type.
class Selectable {
  public:
    virtual ~Selectable() = default;
    virtual void AddWaiter(Waiter* w) = 0;
    virtual void RemoveWaiter(Waiter* w) = 0;
};

namespace detail {

// A FIFO that allocates nothing until its first element: most channels, such as every context's done signal,
// never buffer a value, and std::deque allocates when it is made.
template <typename T>
class lazyQueue {
  public:
    [[nodiscard]] bool empty() const { return !q_ || q_->empty(); }
    [[nodiscard]] std::size_t size() const { return q_ ? q_->size() : 0; }
    T& front() { return q_->front(); }
    void pop_front() { q_->pop_front(); }
    void push_back(T v) {
        if (!q_) {
            q_ = std::make_unique<std::deque<T>>();
        }
        q_->push_back(std::move(v));
    }

  private:
    std::unique_ptr<std::deque<T>> q_;
};

}  // namespace detail

/// A channel shaped like Go's: capacity 0 is a hand-over (a sender waits until a receiver has taken its
/// value); a closed channel delivers what is buffered, then reports closed to every receiver. Sending on a
/// closed channel fails (returns false) instead of crashing. Copies refer to the same channel.
template <typename T>
class Chan : public Selectable {
    struct State {
        std::mutex mu;
        runtime::CondVar cv;
        detail::lazyQueue<T> buf;
        // Senders waiting on a hand-over: their value and whether a receiver took it.
        struct Offer {
            std::optional<T> value;
            bool taken = false;
        };
        std::list<Offer*> offers;
        std::list<Waiter*> waiters;
        std::size_t cap = 0;
        int receiversWaiting = 0;  // receivers blocked in Recv or Select, which a TrySend may hand a value to
        bool closed = false;

        void notifyLocked() {
            cv.notify_all();
            for (Waiter* w : waiters) {
                w->Notify();
            }
        }
    };

  public:
    explicit Chan(std::size_t capacity = 0) : st_(std::make_shared<State>()) { st_->cap = capacity; }

    /// Blocks until the value is buffered or handed over; false if the channel is closed.
    bool Send(T v) {
        auto& s = *st_;
        std::unique_lock lock(s.mu);
        if (s.closed) {
            return false;
        }
        if (s.cap > 0) {
            s.cv.wait(lock, [&] { return s.closed || s.buf.size() < s.cap; });
            if (s.closed) {
                return false;
            }
            s.buf.push_back(std::move(v));
            s.notifyLocked();
            return true;
        }
        typename State::Offer offer;
        offer.value.emplace(std::move(v));
        s.offers.push_back(&offer);
        s.notifyLocked();
        s.cv.wait(lock, [&] { return offer.taken || s.closed; });
        if (!offer.taken) {
            s.offers.remove(&offer);
            return false;
        }
        return true;
    }

    /// Sends without blocking: succeeds only if there is room or a receiver is waiting in `Recv`.
    bool TrySend(T v) {
        auto& s = *st_;
        std::lock_guard lock(s.mu);
        if (s.closed) {
            return false;
        }
        if (s.buf.size() < s.cap || (s.cap == 0 && s.receiversWaiting > 0 && s.buf.empty())) {
            s.buf.push_back(std::move(v));
            s.notifyLocked();
            return true;
        }
        return false;
    }

    /// Blocks until a value arrives; nullopt once the channel is closed and drained.
    std::optional<T> Recv() {
        auto& s = *st_;
        std::unique_lock lock(s.mu);
        ++s.receiversWaiting;
        s.cv.wait(lock, [&] { return readyLocked(); });
        --s.receiversWaiting;
        return takeLocked();
    }

    /// Like `Recv` with a time-out; `timedOut` tells a time-out from a closed channel.
    std::optional<T> RecvFor(std::chrono::nanoseconds d, bool* timedOut = nullptr) {
        auto& s = *st_;
        std::unique_lock lock(s.mu);
        ++s.receiversWaiting;
        bool ready = s.cv.wait_for(lock, d, [&] { return readyLocked(); });
        --s.receiversWaiting;
        if (timedOut) {
            *timedOut = !ready;
        }
        if (!ready) {
            return std::nullopt;
        }
        return takeLocked();
    }

    /// Takes a value if one is ready. `closed` (optional) reports a closed, drained channel.
    std::optional<T> TryRecv(bool* closed = nullptr) {
        auto& s = *st_;
        std::lock_guard lock(s.mu);
        if (closed) {
            *closed = s.closed && s.buf.empty() && s.offers.empty();
        }
        if (!readyLocked()) {
            return std::nullopt;
        }
        return takeLocked();
    }

    /// Wakes every receiver and sender; further sends fail. Closing twice is harmless.
    void Close() {
        auto& s = *st_;
        std::lock_guard lock(s.mu);
        s.closed = true;
        s.notifyLocked();
    }

    [[nodiscard]] bool IsClosed() const {
        std::lock_guard lock(st_->mu);
        return st_->closed;
    }
    [[nodiscard]] std::size_t Len() const {
        std::lock_guard lock(st_->mu);
        return st_->buf.size();
    }
    [[nodiscard]] std::size_t Cap() const { return st_->cap; }
    /// Receivers blocked in `Recv` or `RecvFor` now: the ones a `TrySend` on a hand-over channel can reach
    /// (tests wait for a listener to be ready before they make an offer).
    [[nodiscard]] int WaitingReceivers() const {
        std::lock_guard lock(st_->mu);
        return st_->receiversWaiting;
    }
    /// Senders blocked in `Send` on a full or hand-over channel now: values a `TryRecv` can take at once
    /// (tests wait for an offer to be made before they start the receiving side).
    [[nodiscard]] std::size_t WaitingSenders() const {
        std::lock_guard lock(st_->mu);
        return st_->offers.size();
    }

    // A Select waiting on this channel counts as a waiting receiver, so a TrySend reaches it as in Go. If the
    // Select then picks another case, the value stays buffered for the next receiver.
    void AddWaiter(Waiter* w) override {
        std::lock_guard lock(st_->mu);
        st_->waiters.push_back(w);
        ++st_->receiversWaiting;
    }
    void RemoveWaiter(Waiter* w) override {
        std::lock_guard lock(st_->mu);
        st_->waiters.remove(w);
        --st_->receiversWaiting;
    }

  private:
    bool readyLocked() const { return !st_->buf.empty() || !st_->offers.empty() || st_->closed; }
    std::optional<T> takeLocked() {
        auto& s = *st_;
        if (!s.buf.empty()) {
            std::optional<T> v(std::move(s.buf.front()));
            s.buf.pop_front();
            s.notifyLocked();
            return v;
        }
        if (!s.offers.empty()) {
            auto* offer = s.offers.front();
            s.offers.pop_front();
            offer->taken = true;
            // An offer always holds its value; taking it through * spares g++ 12 a false -Wmaybe-uninitialized.
            std::optional<T> v(std::in_place, std::move(*offer->value));
            s.notifyLocked();
            return v;
        }
        return std::nullopt;  // closed and drained
    }

    std::shared_ptr<State> st_;
};

}  // namespace kelvane::base
