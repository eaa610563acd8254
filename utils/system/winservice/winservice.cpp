#include "utils/system/winservice/winservice.h"

#include "base/context.h"
#include "base/select.h"
#include "base/task.h"

namespace kelvane::winservice {

using platform::ChangeRequest;
using platform::ServiceCmd;
using platform::ServiceState;
using platform::ServiceStatus;

std::pair<bool, std::uint32_t> WinService::Execute(const std::vector<std::string>& args,
                                                   base::Chan<ChangeRequest>& requests,
                                                   base::Chan<ServiceStatus>& changes) {
    changes.Send(ServiceStatus{ServiceState::StartPending});

    base::Chan<bool> done;
    // Closed when start returned, so that the task never outlives Execute even if start returned
    // without a stop request.
    base::Chan<base::Unit> finished;
    base::WaitGroup wg;
    base::Go(wg, [this, &requests, &changes, done, finished]() mutable {
        changes.Send(ServiceStatus{ServiceState::Running, platform::AcceptStop | platform::AcceptShutdown});
        for (;;) {
            std::optional<ChangeRequest> req;
            bool end = false;
            base::Select()
                .Recv(requests,
                      [&](std::optional<ChangeRequest> r) {
                          req = r;
                          end = !req;
                      })
                .Recv(finished, [&](std::optional<base::Unit>) { end = true; })
                .Wait();
            if (end) {
                return;
            }
            switch (req->Cmd) {
                case ServiceCmd::Interrogate:
                    changes.Send(req->CurrentStatus);
                    break;
                case ServiceCmd::Stop:
                case ServiceCmd::Shutdown:
                    logger_->Info("Shutdown");
                    changes.Send(ServiceStatus{ServiceState::StopPending});
                    done.Send(true);
                    return;
                default:
                    logger_->Errorf("Unexpected control request #%d", static_cast<std::uint32_t>(req->Cmd));
                    break;
            }
        }
    });

    if (args.size() > 1) {
        logger_->Warnf(
            "Started service with additional arguments %v. Not possible in winService mode. Please modify "
            "config.toml file next to executable instead",
            args);
    }

    start_(done);
    finished.Close();
    done.Close();
    wg.Wait();
    return {false, 0};
}

std::unique_ptr<WinService> NewWinService(logging::LoggerPtr logger, StartFunc start) {
    return std::make_unique<WinService>(std::move(logger), std::move(start));
}

}  // namespace kelvane::winservice
