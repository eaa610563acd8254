#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/shared_mutex.h"
#include "base/task.h"
#include "base/time.h"
#include "logging/logger.h"
#include "net/conn.h"
#include "net/wrapped_conn.h"

namespace kelvane::tracking {

/// One metering period's rates in bits per second.
struct Report {
    std::uint64_t RX = 0;
    std::uint64_t TX = 0;
    friend bool operator==(const Report&, const Report&) = default;
};

/// A listener channel. It has no room: a report reaches a listener only while it waits in `Recv`.
using ReportChan = base::Chan<Report>;

struct Settings {
    /// Close the connection when nothing was read for longer than this; zero turns the check off.
    base::Duration staleAfter{0};
    /// The metering period.
    base::Duration tickerInterval = std::chrono::seconds(1);
    base::ClockPtr clock = base::RealClock();
};

/// Options are applied to a fresh `Settings` in the order given.
using Option = std::function<void(Settings&)>;
/// Close the connection after `d` without read bytes (checked at each tick).
Option WithReconnectOnStalePing(base::Duration d);
Option WithTickerInterval(base::Duration d);
Option WithClock(base::ClockPtr clock);

/// A connection that meters the bytes read and written, turns them into rates once per tick, offers each
/// rate to its listeners, and optionally closes itself when nothing has been read for too long. Read, Write
/// and Close may be called from different tasks at once. A failed read or write closes the wrapper; the
/// failure is returned as it was. Closing ends the metering task and closes every listener channel.
class MeasurableConn : public net::WrappedConn {
  public:
    MeasurableConn(net::ConnPtr conn, Settings settings);
    /// Closes the wrapper if still open and waits for the metering task.
    ~MeasurableConn() override;
    MeasurableConn(const MeasurableConn&) = delete;
    MeasurableConn& operator=(const MeasurableConn&) = delete;

    net::IoResult Read(char* buf, std::size_t len) override;
    net::IoResult Write(const char* buf, std::size_t len) override;
    /// The first call logs "Close connection" and closes the wrapped connection, returning its result; later
    /// calls do nothing and return no error.
    base::Error Close() override;

    /// A new listener channel; it is closed when the wrapper is closed (at once if it already is).
    ReportChan MonitorChannel();
    [[nodiscard]] bool IsClosed() const;

  private:
    void loop(const std::shared_ptr<base::Ticker>& ticker);
    void calc(const base::Time& now);

    Settings settings_;
    base::Chan<base::Unit> closeSignal_;

    mutable std::mutex memberLock_;
    bool closed_ = false;
    std::uint64_t currentBytesRx_ = 0;
    std::uint64_t currentBytesTx_ = 0;

    // Touched only by the metering task.
    base::Time lastCheck_;
    base::Time lastTimeReadTraffic_;

    base::SharedMutex reportLock_;
    std::vector<ReportChan> report_;
    bool listenersClosed_ = false;

    base::WaitGroup loopDone_;
};
using MeasurableConnPtr = std::shared_ptr<MeasurableConn>;

/// Wraps conn and starts its metering task. A connection that already is a `MeasurableConn` is returned
/// unchanged (with the Info line "Reusing MeasurableConn"; the options are then ignored).
MeasurableConnPtr NewMeasurableConn(net::ConnPtr conn, const std::vector<Option>& options = {});

/// Logs a report: the Mbps line when RX or TX reaches 1048576, else the Kbps line when one reaches 1024,
/// else the bps line when one is not zero; nothing for two zeros. Divisors are powers of two.
void logReport(const logging::Logger& logger, logging::LogLevel level, const Report& report);

/// Logs every report of listener at Debug and, once per interval, the last non-zero report since the previous
/// interval at Info. Returns (after "Speed monitor stopped" at Info) when the listener channel is closed.
void SpeedMonitor(const logging::Logger& logger, base::Duration interval, ReportChan listener,
                  const base::ClockPtr& clock = base::RealClock());

}  // namespace kelvane::tracking
