#pragma once

#include <chrono>
#include <memory>

#include "base/chan.h"
#include "base/time.h"

namespace kelvane::base {

/// A periodic tick on a channel of capacity 1; a tick that finds the channel full is dropped.
class Ticker {
  public:
    virtual ~Ticker() = default;
    virtual Chan<Time>& C() = 0;
    virtual void Stop() = 0;
    virtual void Reset(Duration d) = 0;
};

/// A one-shot tick on a channel of capacity 1.
class Timer {
  public:
    virtual ~Timer() = default;
    virtual Chan<Time>& C() = 0;
    /// True if the timer was still pending.
    virtual bool Stop() = 0;
    virtual void Reset(Duration d) = 0;
};

/// The source of time for components with periods, so that tests substitute a `FakeClock`.
class Clock {
  public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual Time Now() = 0;
    virtual std::unique_ptr<Ticker> NewTicker(Duration d) = 0;
    virtual std::unique_ptr<Timer> NewTimer(Duration d) = 0;
};
using ClockPtr = std::shared_ptr<Clock>;

/// The machine's clock (shared, never null).
ClockPtr RealClock();

/// The calling task sleeps for d of real time (nothing when d is not positive). For pacing and for peers that
/// must stay silent a while; a wait for an event uses a channel, a `Condition` or a timer instead.
void Sleep(Duration d);

/// A clock that moves only when told. Tickers and timers fire from `Advance` on the caller's task.
class FakeClock : public Clock {
  public:
    explicit FakeClock(Time start = Time::Unix(1700000000));
    ~FakeClock() override;
    Time Now() override;
    std::unique_ptr<Ticker> NewTicker(Duration d) override;
    std::unique_ptr<Timer> NewTimer(Duration d) override;
    void Advance(Duration d);
    /// Tickers and pending timers that exist now; tests wait for a component to have made its own.
    [[nodiscard]] int Waiters();
    struct State;

  private:
    std::shared_ptr<State> st_;
};

}  // namespace kelvane::base
