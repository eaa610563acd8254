// The process entry of the executable `kelvane`: console program or systemd service.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/Halvorn/run.h"
#include "internal/config/cmdargs/cmdargs.h"
#include "internal/utils/osutil/terminate_signal.h"
#include "logging/logger.h"
#include "platform/crash_handler.h"
#include "platform/service_manager.h"
#include "platform/signals.h"
#include "utils/flaghelper/flagset.h"
#include "utils/system/winservice/winservice.h"

using namespace kelvane;

int main(int argc, char** argv) {
    platform::InstallCrashHandlers();
    // Before any thread starts, so that every later one leaves the stop signals to the signal watcher.
    platform::CatchSignals({SIGINT, SIGTERM});

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (base::Error err = cmdargs::Init(args)) {
        if (const auto* usage = base::As<flaghelper::UsageError>(err)) {
            std::string text = usage->Text();
            std::fwrite(text.data(), 1, text.size(), stderr);
            return usage->ExitStatus();
        }
        logging::FallbackLog().Fatal(err.Text());
    }

    // Service mode means: started by systemd as a notify service (see platform::IsService for the rule).
    auto service = platform::IsService();
    if (!service) {
        logging::FallbackLog().Fatalf("Failed to determine if we are running in service: %v", service.error());
    }

    if (!*service) {
        Halvorn::Run(osutil::OsTerminateSignal());
        logging::Flush();
        return 0;
    }

    const auto& log = Halvorn::MainLogger();
    log->Infof("Starting %s service", Halvorn::kServiceName);
    auto handler = winservice::NewWinService(log, Halvorn::Run);
    if (base::Error err = platform::RunService(Halvorn::kServiceName, *handler)) {
        log->Errorf("%s service failed: %v", Halvorn::kServiceName, err);
    } else {
        log->Infof("%s service stopped", Halvorn::kServiceName);
    }
    logging::Flush();
    return 0;
}
