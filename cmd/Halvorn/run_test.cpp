#include "cmd/Halvorn/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "base/testing/files.h"
#include "base/testing/wait.h"
#include "internal/config/cmdargs/cmdargs.h"
#include "utils/system/winservice/winservice.h"

namespace kelvane::Halvorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ChangeRequest;
using platform::ServiceCmd;
using platform::ServiceState;
using platform::ServiceStatus;

TEST(RunTest, CertificateStoreRootFollowsTheProgramDataFolderUnlessTheEnvironmentNamesOne) {
    struct Case {
        std::optional<std::string> env;
        std::string want;
    };
    const std::vector<Case> cases{
        {std::nullopt, "/srv/kelvane/certstore"},
        {"", "/srv/kelvane/certstore"},
        {"/etc/kelvane/store", "/etc/kelvane/store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.value_or("(unset)"));
        auto getenv = [&](const std::string& name) -> std::optional<std::string> {
            return name == "KELVANE_CERTSTORE_ROOT" ? c.env : std::nullopt;
        };
        EXPECT_EQ(CertStoreRootFor("/srv/kelvane", getenv), c.want);
    }
}

// A stop request that the manager made before the service body began: the body must build and start nothing
// (no crash-report redirect, no data folders), only say so.
TEST(RunTest, StopWaitingBeforeTheStartStartsNothing) {
    testing::TempDir tmp{"kelvane-run"};
    ASSERT_FALSE(tmp.Path().empty());
    const fs::path logFile = tmp.Path() / "logs" / "uplink.log";
    const fs::path data = tmp.Path() / "data";
    const fs::path common = tmp.Path() / "common";
    ASSERT_FALSE(
        cmdargs::InitConfig(cmdargs::Config(),
                            {"-log-target=FILE", "-log-file=" + logFile.string(), "-program-data=" + data.string(),
                             "-program-common=" + common.string(), "-targets=a:http://127.0.0.1:1"},
                            (tmp.Path() / "none.toml").string(), [](std::string_view) {}));
    std::mutex mu;
    std::vector<std::string> lines;
    logging::SetTargetConsole([&](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
    });

    // The service body starts only once the control task's stop value is on offer.
    bool offered = false;
    auto svc = winservice::NewWinService(MainLogger(), [&](base::Chan<bool> done) {
        kelvane::testing::WaitUntil([&] { return done.WaitingSenders() > 0; });
        offered = done.WaitingSenders() > 0;
        Halvorn::Run(done);
    });
    base::Chan<ChangeRequest> requests;
    base::Chan<ServiceStatus> changes;
    std::pair<bool, std::uint32_t> result{true, 99};
    base::WaitGroup wg;
    base::Go(wg, [&] { result = svc->Execute({"Kelvane"}, requests, changes); });
    auto next = [&] { return changes.RecvFor(10s).value_or(ServiceStatus{}); };
    EXPECT_EQ(next(), ServiceStatus{ServiceState::StartPending});
    EXPECT_EQ(next().State, ServiceState::Running);
    ASSERT_TRUE(requests.Send(ChangeRequest{ServiceCmd::Stop, {}}));
    EXPECT_EQ(next(), ServiceStatus{ServiceState::StopPending});
    wg.Wait();
    logging::SetTargetConsole();

    EXPECT_TRUE(offered);
    EXPECT_EQ(result, (std::pair<bool, std::uint32_t>{false, 0}));
    std::string all;
    for (const auto& l : lines) {
        all += l;
    }
    EXPECT_NE(all.find("[Main]" + std::string(14, ' ') + "Info: Terminate signal received before starting service\n"),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("dir: "), std::string::npos) << all;
    EXPECT_FALSE(fs::exists(logFile.string() + ".crashreport"));
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(common));
}

}  // namespace
}  // namespace kelvane::Halvorn
