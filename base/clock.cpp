#include "base/clock.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/task.h"

namespace kelvane::base {

namespace {

// A ticker or timer of the real clock: one task waits for the next fire time or a change.
class realTick : public Ticker {
  public:
    realTick(Duration d, bool periodic) : shared_(std::make_shared<Shared>()) {
        shared_->period = d;
        shared_->periodic = periodic;
        shared_->next = std::chrono::steady_clock::now() + d;
        shared_->pending = true;
        auto s = shared_;
        Go([s] { run(s); });
    }
    ~realTick() override { stopAll(); }

    Chan<Time>& C() override { return shared_->ch; }
    void Stop() override { StopTimer(); }
    bool StopTimer() {
        std::lock_guard lock(shared_->mu);
        bool was = shared_->pending;
        shared_->pending = false;
        shared_->cv.notify_all();
        return was;
    }
    void Reset(Duration d) override {
        std::lock_guard lock(shared_->mu);
        shared_->period = d;
        shared_->next = std::chrono::steady_clock::now() + d;
        shared_->pending = true;
        shared_->cv.notify_all();
    }

  private:
    struct Shared {
        std::mutex mu;
        runtime::CondVar cv;
        Chan<Time> ch{1};
        Duration period{};
        std::chrono::steady_clock::time_point next;
        bool periodic = false;
        bool pending = false;
        bool quit = false;
    };

    static void run(const std::shared_ptr<Shared>& s) {
        std::unique_lock lock(s->mu);
        while (!s->quit) {
            if (!s->pending) {
                s->cv.wait(lock);
                continue;
            }
            if (s->cv.wait_until(lock, s->next) == std::cv_status::timeout && s->pending &&
                std::chrono::steady_clock::now() >= s->next) {
                s->ch.TrySend(Time::Now());
                if (s->periodic && s->period.count() > 0) {
                    s->next += s->period;
                    auto now = std::chrono::steady_clock::now();
                    if (s->next < now) {
                        s->next = now + s->period;  // a stalled ticker drops the ticks it missed
                    }
                } else {
                    s->pending = false;
                }
            }
        }
    }

    void stopAll() {
        std::lock_guard lock(shared_->mu);
        shared_->quit = true;
        shared_->cv.notify_all();
    }

    std::shared_ptr<Shared> shared_;
};

class realTimer : public Timer {
  public:
    explicit realTimer(Duration d) : tick_(d, false) {}
    Chan<Time>& C() override { return tick_.C(); }
    bool Stop() override { return tick_.StopTimer(); }
    void Reset(Duration d) override { tick_.Reset(d); }

  private:
    realTick tick_;
};

class realClock : public Clock {
  public:
    Time Now() override { return Time::Now(); }
    std::unique_ptr<Ticker> NewTicker(Duration d) override { return std::make_unique<realTick>(d, true); }
    std::unique_ptr<Timer> NewTimer(Duration d) override { return std::make_unique<realTimer>(d); }
};

}  // namespace

void Sleep(Duration d) {
    if (d > Duration::zero()) {
        runtime::SleepUntil(std::chrono::steady_clock::now() + d);
    }
}

ClockPtr RealClock() {
    static const ClockPtr clock = std::make_shared<realClock>();
    return clock;
}

struct FakeClock::State {
    std::mutex mu;
    Time now;
    struct Entry {
        Chan<Time> ch{1};
        Duration period{};
        Time next;
        bool periodic = false;
        bool pending = false;
    };
    std::vector<std::shared_ptr<Entry>> entries;
};

namespace {

class fakeTick : public Ticker {
  public:
    fakeTick(std::shared_ptr<FakeClock::State> st, std::shared_ptr<FakeClock::State::Entry> e)
        : st_(std::move(st)), e_(std::move(e)) {}
    ~fakeTick() override {
        std::lock_guard lock(st_->mu);
        auto& v = st_->entries;
        v.erase(std::remove(v.begin(), v.end(), e_), v.end());
    }
    Chan<Time>& C() override { return e_->ch; }
    void Stop() override { StopTimer(); }
    bool StopTimer() {
        std::lock_guard lock(st_->mu);
        bool was = e_->pending;
        e_->pending = false;
        return was;
    }
    void Reset(Duration d) override {
        std::lock_guard lock(st_->mu);
        e_->period = d;
        e_->next = st_->now.Add(d);
        e_->pending = true;
    }

  private:
    std::shared_ptr<FakeClock::State> st_;
    std::shared_ptr<FakeClock::State::Entry> e_;
};

class fakeTimer : public Timer {
  public:
    explicit fakeTimer(std::unique_ptr<fakeTick> t) : t_(std::move(t)) {}
    Chan<Time>& C() override { return t_->C(); }
    bool Stop() override { return t_->StopTimer(); }
    void Reset(Duration d) override { t_->Reset(d); }

  private:
    std::unique_ptr<fakeTick> t_;
};

}  // namespace

FakeClock::FakeClock(Time start) : st_(std::make_shared<State>()) { st_->now = start; }
FakeClock::~FakeClock() = default;

Time FakeClock::Now() {
    std::lock_guard lock(st_->mu);
    return st_->now;
}

std::unique_ptr<Ticker> FakeClock::NewTicker(Duration d) {
    auto e = std::make_shared<State::Entry>();
    std::lock_guard lock(st_->mu);
    e->period = d;
    e->periodic = true;
    e->pending = true;
    e->next = st_->now.Add(d);
    st_->entries.push_back(e);
    return std::make_unique<fakeTick>(st_, e);
}

std::unique_ptr<Timer> FakeClock::NewTimer(Duration d) {
    auto e = std::make_shared<State::Entry>();
    std::lock_guard lock(st_->mu);
    e->period = d;
    e->pending = true;
    e->next = st_->now.Add(d);
    st_->entries.push_back(e);
    return std::make_unique<fakeTimer>(std::make_unique<fakeTick>(st_, e));
}

void FakeClock::Advance(Duration d) {
    std::lock_guard lock(st_->mu);
    Time target = st_->now.Add(d);
    // Fire in time order, moving `now` to each fire time, so a period shorter than d ticks once per period
    // (into a channel of capacity 1, so extra ticks are dropped as on a real ticker).
    for (;;) {
        std::shared_ptr<State::Entry> first;
        for (auto& e : st_->entries) {
            if (e->pending && !e->next.After(target) && (!first || e->next.Before(first->next))) {
                first = e;
            }
        }
        if (!first) {
            break;
        }
        st_->now = first->next;
        first->ch.TrySend(st_->now);
        if (first->periodic && first->period.count() > 0) {
            first->next = first->next.Add(first->period);
        } else {
            first->pending = false;
        }
    }
    st_->now = target;
}

int FakeClock::Waiters() {
    std::lock_guard lock(st_->mu);
    int n = 0;
    for (auto& e : st_->entries) {
        if (e->pending) {
            ++n;
        }
    }
    return n;
}

}  // namespace kelvane::base
