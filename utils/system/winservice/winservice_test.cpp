#include "utils/system/winservice/winservice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/task.h"
#include "logging/testing/recording_logger.h"

namespace kelvane::winservice {
namespace {

using namespace std::chrono_literals;
using logging::RecordingLogger;
using platform::ChangeRequest;
using platform::ServiceCmd;
using platform::ServiceState;
using platform::ServiceStatus;

// Drives Execute the way a service manager does: reads every status report, sends control requests.
class FakeManager {
  public:
    base::Chan<ChangeRequest> requests;
    base::Chan<ServiceStatus> changes;

    ServiceStatus NextStatus() {
        bool timedOut = false;
        auto st = changes.RecvFor(10s, &timedOut);
        EXPECT_FALSE(timedOut) << "no status report";
        return st.value_or(ServiceStatus{});
    }
    void Request(ServiceCmd cmd, ServiceStatus current = {}) {
        ASSERT_TRUE(requests.Send(ChangeRequest{cmd, current}));
    }
};

const ServiceStatus kRunning{ServiceState::Running, platform::AcceptStop | platform::AcceptShutdown};

struct ServiceRun {
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    base::Chan<bool> started{1};  // tells the test that start runs
    base::Chan<bool> stopped{1};  // what start received on done
    std::unique_ptr<WinService> svc;

    ServiceRun() {
        svc = NewWinService(logger, [this](base::Chan<bool> done) {
            started.Send(true);
            auto v = done.Recv();
            stopped.Send(v.value_or(false));
        });
    }
};

void executeAsync(ServiceRun& run, FakeManager& mgr, std::vector<std::string> args,
                  std::pair<bool, std::uint32_t>& result, base::WaitGroup& wg) {
    base::Go(wg, [&run, &mgr, args = std::move(args), &result] {
        result = run.svc->Execute(args, mgr.requests, mgr.changes);
    });
}

TEST(WinServiceTest, StatusSequenceWithInterrogateUnknownAndStop) {
    for (ServiceCmd stopCmd : {ServiceCmd::Stop, ServiceCmd::Shutdown}) {
        SCOPED_TRACE(static_cast<int>(stopCmd));
        ServiceRun run;
        FakeManager mgr;
        std::pair<bool, std::uint32_t> result{true, 99};
        base::WaitGroup wg;
        executeAsync(run, mgr, {"Kelvane"}, result, wg);

        EXPECT_EQ(mgr.NextStatus(), ServiceStatus{ServiceState::StartPending});
        EXPECT_EQ(mgr.NextStatus(), kRunning);
        ASSERT_TRUE(run.started.RecvFor(10s).has_value());

        // Interrogate is answered with exactly the status that came with it.
        const ServiceStatus asked{ServiceState::Running, 5, 7, 11};
        mgr.Request(ServiceCmd::Interrogate, asked);
        EXPECT_EQ(mgr.NextStatus(), asked);

        // Unknown requests are logged and the service keeps running.
        mgr.Request(static_cast<ServiceCmd>(2));
        mgr.Request(static_cast<ServiceCmd>(77));
        mgr.Request(ServiceCmd::Interrogate, kRunning);
        EXPECT_EQ(mgr.NextStatus(), kRunning);
        EXPECT_FALSE(run.stopped.TryRecv().has_value());

        mgr.Request(stopCmd, kRunning);
        EXPECT_EQ(mgr.NextStatus(), ServiceStatus{ServiceState::StopPending});
        auto got = run.stopped.RecvFor(10s);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(*got);
        wg.Wait();
        EXPECT_EQ(result, (std::pair<bool, std::uint32_t>{false, 0}));
        EXPECT_EQ(run.logger->Lines(),
                  (std::vector<std::string>{"Error: Unexpected control request #2",
                                            "Error: Unexpected control request #77", " Info: Shutdown"}));
        // Nothing after StopPending.
        EXPECT_FALSE(mgr.changes.TryRecv().has_value());
    }
}

TEST(WinServiceTest, ExtraArgumentsAreWarnedAbout) {
    ServiceRun run;
    FakeManager mgr;
    std::pair<bool, std::uint32_t> result;
    base::WaitGroup wg;
    executeAsync(run, mgr, {"Kelvane", "-mqtt-host", "x"}, result, wg);
    EXPECT_EQ(mgr.NextStatus().State, ServiceState::StartPending);
    EXPECT_EQ(mgr.NextStatus(), kRunning);
    ASSERT_TRUE(run.started.RecvFor(10s).has_value());
    mgr.Request(ServiceCmd::Stop, kRunning);
    EXPECT_EQ(mgr.NextStatus().State, ServiceState::StopPending);
    wg.Wait();
    auto lines = run.logger->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              " Warn: Started service with additional arguments [Kelvane -mqtt-host x]. Not possible in winService "
              "mode. Please modify config.toml file next to executable instead");
}

TEST(WinServiceTest, StartReturningEarlyLeavesNoTaskBehind) {
    // A run body that ends on its own (stop signal already handled elsewhere) must not leave the
    // control-request task waiting for requests that never come.
    auto logger = std::make_shared<RecordingLogger>();
    auto svc = NewWinService(logger, [](const base::Chan<bool>&) {});
    FakeManager mgr;
    std::pair<bool, std::uint32_t> result{true, 1};
    base::WaitGroup wg;
    base::Go(wg, [&] { result = svc->Execute({"Kelvane"}, mgr.requests, mgr.changes); });
    EXPECT_EQ(mgr.NextStatus().State, ServiceState::StartPending);
    EXPECT_EQ(mgr.NextStatus(), kRunning);
    wg.Wait();
    EXPECT_EQ(result, (std::pair<bool, std::uint32_t>{false, 0}));
}

}  // namespace
}  // namespace kelvane::winservice
