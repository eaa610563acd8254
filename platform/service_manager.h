#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/result.h"
#include "platform/environment.h"

namespace kelvane::platform {

/// Service states, with the numeric codes of the service control manager of the other platform.
enum class ServiceState : std::uint32_t {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    ContinuePending = 5,
    PausePending = 6,
    Paused = 7,
};

/// Control codes of change requests. Requests may carry any code; handlers must expect unknown ones.
enum class ServiceCmd : std::uint32_t {
    Stop = 1,
    Pause = 2,
    Continue = 3,
    Interrogate = 4,
    Shutdown = 5,
};

/// Bits of `ServiceStatus::Accepts`.
inline constexpr std::uint32_t AcceptStop = 1;
inline constexpr std::uint32_t AcceptPauseAndContinue = 2;
inline constexpr std::uint32_t AcceptShutdown = 4;

/// A status report of a service.
struct ServiceStatus {
    ServiceState State = ServiceState::Stopped;
    std::uint32_t Accepts = 0;
    std::uint32_t CheckPoint = 0;
    /// Milliseconds the manager should wait for the next report of a pending state; 0 for its default.
    std::uint32_t WaitHint = 0;

    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

/// A control request of the service manager, with the status the manager knows at the time.
struct ChangeRequest {
    ServiceCmd Cmd = ServiceCmd::Interrogate;
    ServiceStatus CurrentStatus;
};

/// The service side of the service manager.
class ServiceHandler {
  public:
    virtual ~ServiceHandler() = default;
    /// Runs the service: reports its states on changes (in order, each report taken before the next can be
    /// made) and takes control requests from requests until it returns. args are the service arguments,
    /// the service name first. Returns whether a service-specific exit code is used, and the exit code.
    virtual std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args,
                                                   base::Chan<ChangeRequest>& requests,
                                                   base::Chan<ServiceStatus>& changes) = 0;
};

/// Whether this process runs as a service. The rule on this OS: the process was started by systemd as a
/// notify service, which means NOTIFY_SOCKET is set and not empty, and SYSTEMD_EXEC_PID (set by systemd to
/// the id of the process it started) is either absent (systemd before 248) or equals pid. A child of a
/// service inherits NOTIFY_SOCKET but not the process id, so it runs as a console program. A
/// SYSTEMD_EXEC_PID that is not a process id means the platform cannot tell: that is the error.
base::Result<bool> IsService(const Getenv& getenv, long pid);
/// `IsService` for this process and its environment.
base::Result<bool> IsService();

/// Runs handler as the service called name under systemd and returns after `Execute` returned. Status
/// reports become sd_notify messages (StartPending "STATUS=Starting", Running "READY=1", StopPending
/// "STOPPING=1", a wait hint extends the manager's time-out, "STATUS=Stopped" at the end); SIGTERM and
/// SIGINT become Stop requests. The service arguments are the name alone (a service's own command line is
/// not passed on). Fails without running the handler when NOTIFY_SOCKET is not set, and after it when a
/// notification could not be sent (the first such failure).
base::Error RunService(const std::string& name, ServiceHandler& handler);

/// The sd_notify message for a status report (exposed for tests).
std::string NotifyMessage(const ServiceStatus& status);

}  // namespace kelvane::platform
