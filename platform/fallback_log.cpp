#include "platform/fallback_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/fd_write.h"

namespace kelvane::platform {

namespace {

// "2006/01/02 15:04:05 " in the local zone.
std::string datePrefix() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf, n);
}

}  // namespace

void FallbackLogger::Write(std::string_view text) {
    std::string line = datePrefix();
    line.append(text);
    if (line.back() != '\n') {
        line.push_back('\n');
    }
    std::lock_guard lock(mu_);
    if (out_) {
        out_(line);
    } else {
        WriteAllFd(STDERR_FILENO, line);
    }
}

void FallbackLogger::SetOutput(Output out) {
    std::lock_guard lock(mu_);
    out_ = std::move(out);
}

void FallbackLogger::exitProcess() { std::exit(1); }

FallbackLogger& FallbackLog() {
    // Leaked on purpose: texts may still be written by exit handlers and late tasks.
    static auto* log = new FallbackLogger();
    return *log;
}

}  // namespace kelvane::platform
