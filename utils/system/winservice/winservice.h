#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "logging/logger.h"
#include "platform/service_manager.h"

namespace kelvane::winservice {

/// The run body of the service: takes the stop signal (one true is sent on it when the manager asks the
/// service to stop) and returns after the orderly stop.
using StartFunc = std::function<void(base::Chan<bool> done)>;

/// The handler given to the service manager: reports StartPending, starts the control-request task, runs
/// start and returns when it returned. Platform-neutral; the manager is whatever drives `Execute`.
class WinService : public platform::ServiceHandler {
  public:
    WinService(logging::LoggerPtr logger, StartFunc start) : logger_(std::move(logger)), start_(std::move(start)) {}

    /// Reports StartPending, then Running (accepting Stop and Shutdown) from the control-request task, which
    /// answers Interrogate with the status that came with it, turns Stop or Shutdown into "Shutdown" (Info),
    /// StopPending and the stop signal, and logs any other request at Error ("Unexpected control request
    /// #%d"). More than the service name in args is warned about and otherwise ignored. Returns (false, 0)
    /// after start returned; the control-request task has ended by then.
    std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args,
                                           base::Chan<platform::ChangeRequest>& requests,
                                           base::Chan<platform::ServiceStatus>& changes) override;

  private:
    logging::LoggerPtr logger_;
    StartFunc start_;
};

/// A handler that logs on logger (the entry passes "Main") and runs start (the entry passes `run`).
std::unique_ptr<WinService> NewWinService(logging::LoggerPtr logger, StartFunc start);

}  // namespace kelvane::winservice
