#include "platform/event_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/sys_error.h"

namespace kelvane::platform {

namespace {

constexpr int kFacilityDaemon = 3;
// Beyond this a datagram may be refused by the daemon's socket; the entry is cut rather than lost.
constexpr std::size_t kMaxDatagram = std::size_t{64} * 1024;

std::mutex& pathMu() {
    static std::mutex mu;
    return mu;
}
std::string& pathSetting() {
    static std::string path(kDefaultSyslogSocketPath);
    return path;
}

int severity(EventType type) {
    switch (type) {
        case EventType::Error:
            return 3;
        case EventType::Warning:
            return 4;
        case EventType::Information:
            break;
    }
    return 6;
}

}  // namespace

void SetEventLogSocketPath(std::string path) {
    std::lock_guard lock(pathMu());
    pathSetting() = std::move(path);
}

std::string EventLogSocketPath() {
    std::lock_guard lock(pathMu());
    return pathSetting();
}

EventLog::EventLog(std::string source, Options opts, std::unique_ptr<DatagramSocket> sock)
    : source_(std::move(source)), opts_(std::move(opts)), sock_(std::move(sock)) {}

base::Result<std::unique_ptr<EventLog>> EventLog::Open(std::string source, Options opts) {
    if (opts.socketPath.empty()) {
        opts.socketPath = EventLogSocketPath();
    }
    if (!opts.now) {
        opts.now = [] { return base::Time::Now().Local(); };
    }
    auto sock = std::make_unique<DatagramSocket>(opts.socketPath);
    if (auto err = sock->Connect()) {
        return err;
    }
    return std::make_unique<EventLog>(std::move(source), std::move(opts), std::move(sock));
}

base::Error EventLog::Report(EventType type, std::uint32_t /*eventId*/, std::string_view text) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto c = opts_.now().Fields();
    char head[64];
    int n = std::snprintf(head, sizeof(head), "<%d>%s %2d %02d:%02d:%02d ", kFacilityDaemon * 8 + severity(type),
                          kMonths[(c.month + 11) % 12], c.day, c.hour, c.minute, c.second);
    std::string msg(head, static_cast<std::size_t>(n));
    msg += source_;
    msg += "[" + std::to_string(::getpid()) + "]: ";
    msg.append(text);
    if (msg.size() > kMaxDatagram) {
        msg.resize(kMaxDatagram);
    }
    return sock_->Send(msg);
}

}  // namespace kelvane::platform
