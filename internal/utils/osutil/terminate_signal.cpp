#include "internal/utils/osutil/terminate_signal.h"

#include <csignal>
#include <cstdio>

#include "base/task.h"
#include "logging/logger.h"
#include "platform/signals.h"

namespace kelvane::osutil {

namespace {

const logging::LoggerPtr& osLogger() {
    static const logging::LoggerPtr logger = logging::NewLogger("OS");
    return logger;
}

const std::string kStars(33, '*');

}  // namespace

std::string ShutdownBanner(std::string_view signalName) {
    return "\n" + kStars + "\nShutdown signal " + std::string(signalName) + " received\n" + kStars + "\n";
}

base::Chan<bool> OsTerminateSignal(std::function<void(std::string_view)> out) {
    if (!out) {
        out = [](std::string_view text) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        };
    }
    // Room for one signal: the first is acted on, the rest find the channel full and are dropped.
    base::Chan<int> sigs(1);
    platform::NotifySignals(sigs, {SIGINT, SIGTERM});
    base::Chan<bool> done;
    base::Go([sigs, done, out = std::move(out)]() mutable {
        auto sig = sigs.Recv();
        if (!sig) {
            return;
        }
        std::string name = platform::SignalName(*sig);
        osLogger()->Infof(
            "*********************************Shutdown signal %s received*********************************", name);
        out(ShutdownBanner(name));
        done.Send(true);
    });
    return done;
}

}  // namespace kelvane::osutil
