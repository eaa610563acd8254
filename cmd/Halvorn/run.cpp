#include "cmd/Halvorn/run.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>

#include "cmd/Halvorn/assembly.h"
#include "internal/config/cmdargs/cmdargs.h"
#include "internal/utils/osutil/filepath.h"
#include "platform/file_crypto.h"
#include "utils/oshelper/oshelper.h"

namespace kelvane::Halvorn {

namespace {

const logging::LoggerPtr& fallbackLogger() {
    static const logging::LoggerPtr logger = logging::NewLogger("FallbackLog");
    return logger;
}

// Set once the fallback log goes to the "FallbackLog" logger at Debug.
std::atomic<bool> fallbackRedirected{false};

// After the redirect a fatal text would only reach the Debug level, which the log-level option may have
// switched off; standard error (the crash-report file when logging to a file) then gets it as well.
[[noreturn]] void fatal(const std::string& text) {
    if (fallbackRedirected.load()) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
    logging::FallbackLog().Fatal(text);
}

}  // namespace

std::string CertStoreRootFor(const std::string& programData, const platform::Getenv& getenv) {
    if (auto env = getenv("KELVANE_CERTSTORE_ROOT"); env && !env->empty()) {
        return *env;
    }
    return programData + "/certstore";
}

const logging::LoggerPtr& MainLogger() {
    static const logging::LoggerPtr logger = logging::NewLogger("Main");
    return logger;
}

void Run(base::Chan<bool> done) {
    const auto& log = MainLogger();
    const auto& cfg = cmdargs::Config();

    if (done.TryRecv()) {
        log->Info("Terminate signal received before starting service");
        return;
    }

    std::function<void()> closeCrashReport;
    if (cfg.GetLoggerType() == "FILE") {
        closeCrashReport = logging::RedirectStdErrToFile(cfg.LogFile() + ".crashreport");
    }

    logging::SetFallbackLogTarget([](std::string_view text) { fallbackLogger()->Debug(text); });
    fallbackRedirected.store(true);

    log->Infof("ProgramCommon dir: %s", cfg.CommonData());
    log->Infof("ProgramData dir: %s", cfg.ProgramData());
    log->Infof("Temp dir: %s", osutil::TempDir());

    if (auto err = oshelper::MkdirAllIfNotExist(cfg.ProgramData())) {
        fatal(err.Text());
    }
    if (auto err = oshelper::MkdirAllIfNotExist(cfg.CommonData())) {
        fatal(err.Text());
    }
    platform::SetCertStoreRoot(CertStoreRootFor(cfg.ProgramData()));

    auto brokerURL = cfg.GetMQTTBrokerURL();
    if (!brokerURL) {
        fatal(brokerURL.error().Text());
    }
    if (auto err = RunServices(done, *brokerURL)) {
        fatal(err.Text());
    }

    if (closeCrashReport) {
        closeCrashReport();
    }
}

}  // namespace kelvane::Halvorn
