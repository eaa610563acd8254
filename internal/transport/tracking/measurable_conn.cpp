#include "internal/transport/tracking/measurable_conn.h"

#include <cmath>
#include <utility>

#include "base/select.h"
#include "base/sprintf.h"
#include "internal/utils/closer/closer.h"

namespace kelvane::tracking {
namespace {

const logging::LoggerPtr& logger() {
    static const logging::LoggerPtr l = logging::NewLogger("MeasurableConn");
    return l;
}

// bytes per elapsed span as bits per second, rounded half away from zero.
std::uint64_t rate(std::uint64_t bytes, base::Duration elapsed) {
    long double bits = static_cast<long double>(bytes) * 8.0L * 1e9L / static_cast<long double>(elapsed.count());
    return static_cast<std::uint64_t>(std::llround(bits));
}

}  // namespace

Option WithReconnectOnStalePing(base::Duration d) {
    return [d](Settings& s) { s.staleAfter = d; };
}
Option WithTickerInterval(base::Duration d) {
    return [d](Settings& s) { s.tickerInterval = d; };
}
Option WithClock(base::ClockPtr clock) {
    return [clock = std::move(clock)](Settings& s) { s.clock = clock; };
}

MeasurableConn::MeasurableConn(net::ConnPtr conn, Settings settings)
    : WrappedConn(std::move(conn)), settings_(std::move(settings)) {
    lastCheck_ = settings_.clock->Now();
    lastTimeReadTraffic_ = lastCheck_;
    // Made before the task starts, so that a fake clock knows the ticker once the constructor returns.
    std::shared_ptr<base::Ticker> ticker = settings_.clock->NewTicker(settings_.tickerInterval);
    base::Go(loopDone_, [this, ticker] { loop(ticker); });
}

MeasurableConn::~MeasurableConn() {
    Close();
    loopDone_.Wait();
}

net::IoResult MeasurableConn::Read(char* buf, std::size_t len) {
    net::IoResult r = Inner()->Read(buf, len);
    if (r.err) {
        logger()->Errorf("Read error: %v", r.err);
        closer::CloseAndLog(*logger(), this);
        return r;
    }
    std::lock_guard lock(memberLock_);
    currentBytesRx_ += r.n;
    return r;
}

net::IoResult MeasurableConn::Write(const char* buf, std::size_t len) {
    net::IoResult r = Inner()->Write(buf, len);
    if (r.err) {
        logger()->Errorf("Write error: %v", r.err);
        closer::CloseAndLog(*logger(), this);
        return r;
    }
    std::lock_guard lock(memberLock_);
    currentBytesTx_ += r.n;
    return r;
}

base::Error MeasurableConn::Close() {
    {
        std::lock_guard lock(memberLock_);
        if (closed_) {
            return base::Error();
        }
        closed_ = true;
    }
    // The flag is set, so no second caller gets here; the wrapped Close runs without the lock because it may
    // have to wake and wait for blocked readers and writers.
    logger()->Info("Close connection");
    closeSignal_.Close();
    return Inner()->Close();
}

bool MeasurableConn::IsClosed() const {
    std::lock_guard lock(memberLock_);
    return closed_;
}

ReportChan MeasurableConn::MonitorChannel() {
    ReportChan ch(0);
    std::unique_lock lock(reportLock_);
    if (listenersClosed_) {
        ch.Close();
        return ch;
    }
    report_.push_back(ch);
    return ch;
}

void MeasurableConn::loop(const std::shared_ptr<base::Ticker>& ticker) {
    for (;;) {
        bool closed = false;
        base::Select()
            .Recv(closeSignal_, [&](const std::optional<base::Unit>&) { closed = true; })
            .Recv(ticker->C(),
                  [&](const std::optional<base::Time>& t) {
                      if (t) {
                          calc(*t);
                      }
                  })
            .Wait();
        if (closed) {
            break;
        }
    }
    {
        std::unique_lock lock(reportLock_);
        for (auto& ch : report_) {
            ch.Close();
        }
        report_.clear();
        listenersClosed_ = true;
    }
    ticker->Stop();
}

void MeasurableConn::calc(const base::Time& now) {
    base::Duration elapsed = now.Sub(lastCheck_);
    if (elapsed.count() <= 0) {
        return;
    }
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    {
        std::lock_guard lock(memberLock_);
        rx = std::exchange(currentBytesRx_, 0);
        tx = std::exchange(currentBytesTx_, 0);
    }
    if (settings_.staleAfter.count() > 0) {
        if (rx > 0) {
            lastTimeReadTraffic_ = now;
        }
        base::Duration silent = now.Sub(lastTimeReadTraffic_);
        if (silent > settings_.staleAfter) {
            logger()->Warnf("Last ping stale since  %.02f seconds. Close connection...",
                            std::chrono::duration<double>(silent).count());
            closer::CloseAndLog(*logger(), this);
        }
    }
    Report report{rate(rx, elapsed), rate(tx, elapsed)};
    {
        std::shared_lock lock(reportLock_);
        for (auto& ch : report_) {
            ch.TrySend(report);
        }
    }
    lastCheck_ = now;
}

MeasurableConnPtr NewMeasurableConn(net::ConnPtr conn, const std::vector<Option>& options) {
    if (auto existing = std::dynamic_pointer_cast<MeasurableConn>(conn)) {
        logger()->Info("Reusing MeasurableConn");
        return existing;
    }
    Settings settings;
    for (const auto& opt : options) {
        opt(settings);
    }
    return std::make_shared<MeasurableConn>(std::move(conn), std::move(settings));
}

void logReport(const logging::Logger& log, logging::LogLevel level, const Report& report) {
    constexpr std::uint64_t kMega = 1048576;
    constexpr std::uint64_t kKilo = 1024;
    if (report.RX >= kMega || report.TX >= kMega) {
        log.Log(level, {}, [&] {
            return base::Sprintf("Speed RX %.2f Mbps TX %.2f Mbps", static_cast<double>(report.RX) / kMega,
                                 static_cast<double>(report.TX) / kMega);
        });
    } else if (report.RX >= kKilo || report.TX >= kKilo) {
        log.Log(level, {}, [&] {
            return base::Sprintf("Speed RX %.2f Kbps TX %.2f Kbps", static_cast<double>(report.RX) / kKilo,
                                 static_cast<double>(report.TX) / kKilo);
        });
    } else if (report.RX != 0 || report.TX != 0) {
        log.Log(level, {}, [&] { return base::Sprintf("Speed RX %d bps TX %d bps", report.RX, report.TX); });
    }
}

void SpeedMonitor(const logging::Logger& log, base::Duration interval, ReportChan listener,
                  const base::ClockPtr& clock) {
    // Reports are offered only to a listener blocked in Recv, so this task does nothing but receive; the
    // interval's Info line comes from a helper task that shares the remembered report under a lock.
    std::mutex mu;
    Report remembered;
    std::shared_ptr<base::Ticker> ticker = clock->NewTicker(interval);
    base::Chan<base::Unit> stop;
    base::WaitGroup helper;
    base::Go(helper, [&] {
        for (;;) {
            bool stopped = false;
            auto onTick = [&] {
                std::lock_guard lock(mu);
                logReport(log, logging::LogLevel::Info, remembered);
                remembered = Report{};
            };
            base::Select()
                .Recv(stop, [&](const std::optional<base::Unit>&) { stopped = true; })
                .Recv(ticker->C(), [&](const std::optional<base::Time>&) { onTick(); })
                .Wait();
            if (stopped) {
                // A tick that was already due is not lost to the end of the listener.
                if (ticker->C().TryRecv()) {
                    onTick();
                }
                return;
            }
        }
    });
    while (std::optional<Report> r = listener.Recv()) {
        std::lock_guard lock(mu);
        if (r->RX != 0 || r->TX != 0) {
            remembered = *r;
        }
        logReport(log, logging::LogLevel::Debug, *r);
    }
    stop.Close();
    helper.Wait();
    ticker->Stop();
    log.Info("Speed monitor stopped");
}

}  // namespace kelvane::tracking
