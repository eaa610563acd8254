#include "internal/transport/tracking/measurable_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "base/testing/wait.h"
#include "logging/testing/console_capture.h"
#include "logging/testing/recording_logger.h"
#include "net/errors.h"
#include "net/testing/memory_conn.h"

namespace kelvane::tracking {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The recorded lines as "LEVEL text".
std::vector<std::string> named(const logging::RecordingLogger& log) {
    std::vector<std::string> out;
    for (const auto& e : log.Entries()) {
        out.push_back(std::string(e.level.Name()) + " " + e.text);
    }
    return out;
}

// Waits until a line containing part was logged.
bool logged(const logging::RecordingLogger& log, const std::string& part) {
    return testing::WaitUntil([&] {
        auto lines = named(log);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    });
}

void waitFor(const std::function<bool()>& cond) { ASSERT_TRUE(testing::WaitUntil(cond)); }

// A metered connection on a fake clock with one second ticks, and a task that receives its reports.
struct Fixture {
    std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
    net::MemoryConnPtr inner, peer;
    MeasurableConnPtr conn;

    explicit Fixture(std::vector<Option> extra = {}) {
        std::tie(inner, peer) = net::NewMemoryConnPair();
        extra.push_back(WithClock(clock));
        conn = NewMeasurableConn(inner, extra);
    }
    ~Fixture() { conn->Close(); }

    // Moves the clock one period on while a listener waits, and returns the report it got.
    Report tick(ReportChan& ch) {
        std::optional<Report> got;
        std::atomic<bool> received{false};
        std::thread t([&] {
            got = ch.RecvFor(10s);
            received = true;
        });
        // A tick still pending from earlier advances may serve the listener first; then no advance is needed.
        waitFor([&] { return ch.WaitingReceivers() > 0 || received; });
        if (!received) {
            clock->Advance(1s);
        }
        t.join();
        EXPECT_TRUE(got.has_value());
        return got.value_or(Report{});
    }
};

TEST(MeasurableConnTest, CountsBytesIntoRatesPerTick) {
    Fixture f;
    ReportChan ch = f.conn->MonitorChannel();
    std::string data(1500, 'r');
    ASSERT_FALSE(net::WriteAll(*f.peer, data).err);
    std::vector<char> buf(4096);
    std::size_t got = 0;
    while (got < 1500) {
        auto r = f.conn->Read(buf.data(), buf.size());
        ASSERT_FALSE(r.err);
        got += r.n;
    }
    EXPECT_EQ(f.tick(ch), (Report{12000, 0}));

    ASSERT_FALSE(net::WriteAll(*f.conn, std::string(100, 'w')).err);
    EXPECT_EQ(f.tick(ch), (Report{0, 800}));
    EXPECT_EQ(f.tick(ch), (Report{0, 0}));  // counters were reset
}

TEST(MeasurableConnTest, AListenerThatIsNotWaitingMissesTheReport) {
    Fixture f;
    ReportChan waiting = f.conn->MonitorChannel();
    ReportChan idle = f.conn->MonitorChannel();
    ASSERT_FALSE(net::WriteAll(*f.conn, std::string(100, 'w')).err);
    EXPECT_EQ(f.tick(waiting), (Report{0, 800}));
    // The idle listener missed that report; at the next tick it gets the fresh one.
    EXPECT_EQ(f.tick(idle), (Report{0, 0}));
}

TEST(MeasurableConnTest, CloseIsOnceAndClosesListeners) {
    logging::ConsoleCapture logs;
    auto [inner, peer] = net::NewMemoryConnPair();
    auto conn = NewMeasurableConn(inner, {WithClock(std::make_shared<base::FakeClock>())});
    ReportChan ch = conn->MonitorChannel();
    EXPECT_FALSE(conn->Close());
    EXPECT_FALSE(conn->Close());
    EXPECT_EQ(logs.Count("Close connection"), 1);
    EXPECT_FALSE(ch.Recv().has_value());  // closed by the metering task
    ReportChan late = conn->MonitorChannel();
    EXPECT_FALSE(late.RecvFor(10s).has_value());  // a listener added after the close is closed at once
    char b = 0;
    EXPECT_TRUE(net::IsClosed(inner->Read(&b, 1).err));  // the wrapped connection was closed too
}

TEST(MeasurableConnTest, FailedReadOrWriteClosesTheWrapper) {
    struct Case {
        std::string name;
        bool read;
    };
    for (const auto& c : {Case{"read", true}, Case{"write", false}}) {
        logging::ConsoleCapture logs;
        Fixture f;
        const base::Error injected = base::Error::New("connection reset by peer");
        char b[8] = {};
        net::IoResult r;
        if (c.read) {
            f.inner->FailNthRead(1, injected);
            r = f.conn->Read(b, sizeof b);
        } else {
            f.inner->FailNthWrite(1, injected);
            r = f.conn->Write(b, sizeof b);
        }
        EXPECT_TRUE(base::Is(r.err, injected)) << c.name;  // returned as it was
        EXPECT_TRUE(f.conn->IsClosed()) << c.name;
        EXPECT_EQ(logs.Count(std::string(c.read ? "Read" : "Write") + " error: connection reset by peer"), 1) << c.name;
        EXPECT_EQ(logs.Count("Close connection"), 1) << c.name;
    }
}

TEST(MeasurableConnTest, StaleTunnelIsClosedAfterTheLimit) {
    logging::ConsoleCapture logs;
    Fixture f({WithReconnectOnStalePing(30s)});
    ReportChan ch = f.conn->MonitorChannel();
    // Bytes read during the first period keep it alive.
    ASSERT_FALSE(net::WriteAll(*f.peer, std::string("ping")).err);
    char b[8];
    ASSERT_FALSE(f.conn->Read(b, sizeof b).err);
    for (int i = 0; i < 31; ++i) {
        f.tick(ch);
        ASSERT_FALSE(f.conn->IsClosed()) << "tick " << i + 1;  // 30 s since the last read is not more than 30 s
    }
    // One more silent second: the wrapper is closed at this tick.
    f.clock->Advance(1s);
    waitFor([&] { return f.conn->IsClosed(); });
    EXPECT_TRUE(logs.WaitFor("Last ping stale since  31.00 seconds. Close connection..."));
}

TEST(MeasurableConnTest, WithoutTheOptionSilenceNeverCloses) {
    Fixture f;
    ReportChan ch = f.conn->MonitorChannel();
    for (int i = 0; i < 100; ++i) {
        f.clock->Advance(1s);
    }
    f.tick(ch);
    EXPECT_FALSE(f.conn->IsClosed());
}

TEST(MeasurableConnTest, WrappingAWrapperReturnsIt) {
    logging::ConsoleCapture logs;
    Fixture f;
    auto again = NewMeasurableConn(f.conn, {WithReconnectOnStalePing(1s)});
    EXPECT_EQ(again.get(), f.conn.get());
    EXPECT_EQ(logs.Count("Reusing MeasurableConn"), 1);
}

TEST(MeasurableConnTest, DestroyingWithoutCloseEndsTheTask) {
    // The tasks of the tests before may still be ending: counted from none.
    waitFor([] { return base::RunningTasks() == 0; });
    const std::size_t before = 0;
    {
        Fixture f;
        EXPECT_GE(base::RunningTasks(), before + 1);
    }
    waitFor([&] { return base::RunningTasks() <= before; });
}

TEST(LogReportTest, Table) {
    struct Case {
        Report report;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {{12000, 0}, {"INFO Speed RX 11.72 Kbps TX 0.00 Kbps"}},
        {{0, 800}, {"INFO Speed RX 0 bps TX 800 bps"}},
        {{2097152, 0}, {"INFO Speed RX 2.00 Mbps TX 0.00 Mbps"}},
        {{1023, 1023}, {"INFO Speed RX 1023 bps TX 1023 bps"}},
        {{1024, 0}, {"INFO Speed RX 1.00 Kbps TX 0.00 Kbps"}},
        {{0, 1048576}, {"INFO Speed RX 0.00 Mbps TX 1.00 Mbps"}},
        {{0, 0}, {}},
    };
    for (const auto& c : cases) {
        logging::RecordingLogger log;
        logReport(log, logging::LogLevel::Info, c.report);
        EXPECT_EQ(named(log), c.want) << c.report.RX << "/" << c.report.TX;
    }
}

// Hands reports to a running SpeedMonitor and moves its clock.
struct MonitorFixture {
    std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
    ReportChan listener{0};
    logging::RecordingLogger log;
    base::WaitGroup done;
    MonitorFixture() {
        base::Go(done, [this] { SpeedMonitor(log, 1h, listener, clock); });
    }
    ~MonitorFixture() { stop(); }
    void stop() {
        listener.Close();
        done.Wait();
    }
    void offer(Report r) {
        // Offered as the metering task does: only a waiting listener gets it.
        waitFor([&] { return listener.WaitingReceivers() > 0 && listener.Len() == 0; });
        ASSERT_TRUE(listener.TrySend(r));
    }
    void hour(const std::string& expectAfter) {
        waitFor([&] { return clock->Waiters() > 0; });
        clock->Advance(1h);
        if (!expectAfter.empty()) {
            EXPECT_TRUE(logged(log, expectAfter));
        }
    }
};

TEST(SpeedMonitorTest, LogsEveryReportAtDebugAndTheLastNonZeroHourly) {
    MonitorFixture m;
    m.offer({800, 0});
    m.offer({0, 0});  // a silent second does not replace the remembered report
    ASSERT_TRUE(logged(m.log, "DEBUG Speed RX 800 bps TX 0 bps"));
    m.hour("INFO Speed RX 800 bps TX 0 bps");
    // The next hour has seen nothing: no Info line at its tick.
    m.offer({12000, 0});
    ASSERT_TRUE(logged(m.log, "DEBUG Speed RX 11.72 Kbps"));
    m.hour("INFO Speed RX 11.72 Kbps");
    m.hour("");
    // A tick that is pending when the listener closes is still handled, so the silent hour is seen.
    m.stop();
    EXPECT_THAT(named(m.log), ElementsAre("DEBUG Speed RX 800 bps TX 0 bps", "INFO Speed RX 800 bps TX 0 bps",
                                          "DEBUG Speed RX 11.72 Kbps TX 0.00 Kbps",
                                          "INFO Speed RX 11.72 Kbps TX 0.00 Kbps", "INFO Speed monitor stopped"));
}

TEST(SpeedMonitorTest, EndsWhenTheConnectionCloses) {
    logging::RecordingLogger log;
    std::size_t before = base::RunningTasks();
    {
        auto clock = std::make_shared<base::FakeClock>();
        auto [inner, peer] = net::NewMemoryConnPair();
        auto conn = NewMeasurableConn(inner, {WithClock(clock)});
        base::WaitGroup done;
        base::Go(done, [&, ch = conn->MonitorChannel()] { SpeedMonitor(log, 1h, ch, clock); });
        conn->Close();
        done.Wait();
    }
    EXPECT_TRUE(logged(log, "INFO Speed monitor stopped"));
    waitFor([&] { return base::RunningTasks() <= before; });
}

}  // namespace
}  // namespace kelvane::tracking
