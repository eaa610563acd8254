#include "platform/service_manager.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/context.h"
#include "base/select.h"
#include "base/sprintf.h"
#include "base/task.h"
#include "platform/signals.h"

namespace kelvane::platform {

base::Result<bool> IsService(const Getenv& getenv, long pid) {
    auto socket = getenv("NOTIFY_SOCKET");
    if (!socket || socket->empty()) {
        return false;
    }
    auto execPid = getenv("SYSTEMD_EXEC_PID");
    if (!execPid) {
        return true;
    }
    const std::string& text = *execPid;
    long value = 0;
    bool digits = !text.empty() && text.size() <= 18;
    for (char c : text) {
        if (c < '0' || c > '9') {
            digits = false;
            break;
        }
        value = value * 10 + (c - '0');
    }
    if (!digits || value <= 0) {
        return base::Errorf("SYSTEMD_EXEC_PID %q is not a process id", text);
    }
    return value == pid;
}

base::Result<bool> IsService() { return IsService(ProcessGetenv, static_cast<long>(getpid())); }

std::string NotifyMessage(const ServiceStatus& status) {
    std::string msg;
    switch (status.State) {
        case ServiceState::StartPending:
            msg = "STATUS=Starting";
            break;
        case ServiceState::Running:
            msg = "READY=1\nSTATUS=Running";
            break;
        case ServiceState::StopPending:
            msg = "STOPPING=1\nSTATUS=Stopping";
            break;
        case ServiceState::Stopped:
            msg = "STATUS=Stopped";
            break;
        case ServiceState::ContinuePending:
            msg = "STATUS=Continuing";
            break;
        case ServiceState::PausePending:
            msg = "STATUS=Pausing";
            break;
        case ServiceState::Paused:
            msg = "STATUS=Paused";
            break;
    }
    bool pending = status.State == ServiceState::StartPending || status.State == ServiceState::StopPending ||
                   status.State == ServiceState::ContinuePending || status.State == ServiceState::PausePending;
    if (pending && status.WaitHint > 0) {
        msg += base::Sprintf("\nEXTEND_TIMEOUT_USEC=%d", static_cast<std::uint64_t>(status.WaitHint) * 1000);
    }
    return msg;
}

namespace {

class Notifier {
  public:
    void Send(const std::string& msg) {
        int rc = sd_notify(0, msg.c_str());
        if (rc < 0) {
            std::lock_guard lock(mu_);
            if (!err_) {
                err_ = base::Errorf("service manager notification %q failed: %s", msg, std::strerror(-rc));
            }
        }
    }
    base::Error Err() {
        std::lock_guard lock(mu_);
        return err_;
    }

  private:
    std::mutex mu_;
    base::Error err_;
};

}  // namespace

base::Error RunService(const std::string& name, ServiceHandler& handler) {
    auto socket = ProcessGetenv("NOTIFY_SOCKET");
    if (!socket || socket->empty()) {
        return base::Errorf("%s is not running under the service manager: NOTIFY_SOCKET is not set", name);
    }

    Notifier notifier;
    base::Chan<ChangeRequest> requests;
    base::Chan<ServiceStatus> changes;
    std::mutex statusMu;
    ServiceStatus current{ServiceState::StartPending};

    base::WaitGroup wg;
    base::Go(wg, [&] {
        while (auto st = changes.Recv()) {
            {
                std::lock_guard lock(statusMu);
                current = *st;
            }
            notifier.Send(NotifyMessage(*st));
        }
    });

    base::Chan<int> sigs(1);
    int sub = NotifySignals(sigs, {SIGTERM, SIGINT});
    base::Chan<base::Unit> quit;
    base::Go(wg, [&] {
        for (;;) {
            bool stop = false;
            std::optional<int> sig;
            base::Select()
                .Recv(sigs, [&](std::optional<int> v) { sig = v; })
                .Recv(quit, [&](std::optional<base::Unit>) { stop = true; })
                .Wait();
            if (stop || !sig) {
                return;
            }
            ChangeRequest req{ServiceCmd::Stop};
            {
                std::lock_guard lock(statusMu);
                req.CurrentStatus = current;
            }
            // Blocks until the handler takes it; a handler that no longer listens is released by Close.
            if (!requests.Send(req)) {
                return;
            }
        }
    });

    std::uint32_t code = handler.Execute({name}, requests, changes).second;

    StopSignals(sub);
    quit.Close();
    requests.Close();
    changes.Close();
    wg.Wait();
    std::string stopped = NotifyMessage(ServiceStatus{ServiceState::Stopped});
    if (code != 0) {
        // The manager records ERRNO as the reason; a specific code is the service's own and is kept as is.
        stopped += base::Sprintf("\nERRNO=%d", code);
    }
    notifier.Send(stopped);
    return notifier.Err();
}

}  // namespace kelvane::platform
