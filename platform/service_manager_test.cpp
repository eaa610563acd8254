#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>

#include "base/task.h"
#include "platform/testing/test_env.h"

namespace kelvane::platform {
namespace {

using testing::FakeEnv;

TEST(ServiceDetectionTest, NotifySocketAndExecPid) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string want;  // "true", "false" or the error
    };
    const std::vector<Case> cases = {
        {{}, "false"},
        {{{"NOTIFY_SOCKET", ""}}, "false"},
        {{{"NOTIFY_SOCKET", "/run/systemd/notify"}}, "true"},
        {{{"NOTIFY_SOCKET", "/run/systemd/notify"}, {"SYSTEMD_EXEC_PID", "4242"}}, "true"},
        {{{"NOTIFY_SOCKET", "/run/systemd/notify"}, {"SYSTEMD_EXEC_PID", "17"}}, "false"},  // a child of a service
        {{{"SYSTEMD_EXEC_PID", "4242"}}, "false"},  // started by systemd, but not as a notify service
        {{{"NOTIFY_SOCKET", "@x"}, {"SYSTEMD_EXEC_PID", "12a"}}, "SYSTEMD_EXEC_PID \"12a\" is not a process id"},
        {{{"NOTIFY_SOCKET", "@x"}, {"SYSTEMD_EXEC_PID", ""}}, "SYSTEMD_EXEC_PID \"\" is not a process id"},
    };
    for (const auto& c : cases) {
        auto r = IsService(FakeEnv(c.env), 4242);
        EXPECT_EQ(r ? (*r ? "true" : "false") : r.error().Text(), c.want);
    }
}

TEST(ServiceManagerTest, NotifyMessages) {
    EXPECT_EQ(NotifyMessage({ServiceState::StartPending}), "STATUS=Starting");
    EXPECT_EQ(NotifyMessage({ServiceState::StartPending, 0, 1, 3000}), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000");
    EXPECT_EQ(NotifyMessage({ServiceState::Running, 5, 0, 3000}), "READY=1\nSTATUS=Running");
    EXPECT_EQ(NotifyMessage({ServiceState::StopPending}), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(NotifyMessage({ServiceState::Stopped}), "STATUS=Stopped");
}

// Reports like a service: starting, running; waits for one request; stopping.
class StubHandler : public ServiceHandler {
  public:
    std::vector<std::string> args;
    std::optional<ChangeRequest> got;
    base::Chan<bool> running{1};  // signals are routed by the time this fires
    std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& a, base::Chan<ChangeRequest>& requests,
                                           base::Chan<ServiceStatus>& changes) override {
        args = a;
        changes.Send({ServiceState::StartPending});
        changes.Send({ServiceState::Running, AcceptStop | AcceptShutdown});
        running.Send(true);
        got = requests.Recv();
        changes.Send({ServiceState::StopPending});
        return {false, 0};
    }
};

class NotifySocket {
  public:
    NotifySocket() {
        path_ = ::testing::TempDir() + "kelvane-notify-" + std::to_string(getpid());
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~NotifySocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    const std::string& Path() const { return path_; }
    std::string Next() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) {
            return "<time-out>";
        }
        char buf[1024];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
    }

  private:
    std::string path_;
    int fd_ = -1;
};

TEST(ServiceManagerTest, RunServiceNotifiesAndTurnsSigtermIntoStop) {
    NotifySocket sock;
    ::setenv("NOTIFY_SOCKET", sock.Path().c_str(), 1);
    StubHandler handler;
    base::Error result = base::Error::New("not run");
    base::WaitGroup wg;
    base::Go(wg, [&] { result = RunService("Kelvane", handler); });

    EXPECT_EQ(sock.Next(), "STATUS=Starting");
    EXPECT_EQ(sock.Next(), "READY=1\nSTATUS=Running");
    ASSERT_EQ(::kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(sock.Next(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(sock.Next(), "STATUS=Stopped");
    wg.Wait();
    ::unsetenv("NOTIFY_SOCKET");

    EXPECT_FALSE(result) << result.Text();
    EXPECT_EQ(handler.args, std::vector<std::string>{"Kelvane"});
    ASSERT_TRUE(handler.got.has_value());
    EXPECT_EQ(handler.got->Cmd, ServiceCmd::Stop);
    EXPECT_EQ(handler.got->CurrentStatus.State, ServiceState::Running);
}

TEST(ServiceManagerTest, RunServiceFailsOutsideTheServiceManager) {
    ::unsetenv("NOTIFY_SOCKET");
    StubHandler handler;
    base::Error err = RunService("Kelvane", handler);
    EXPECT_EQ(err.Text(), "Kelvane is not running under the service manager: NOTIFY_SOCKET is not set");
    EXPECT_TRUE(handler.args.empty());
}

TEST(ServiceManagerTest, RunServiceReportsALostManager) {
    ::setenv("NOTIFY_SOCKET", "/nonexistent/kelvane-notify", 1);
    StubHandler handler;
    base::Error result;
    base::WaitGroup wg;
    base::Go(wg, [&] { result = RunService("Kelvane", handler); });
    // The handler still runs and stops on request; the failure is what RunService returns.
    ASSERT_TRUE(handler.running.RecvFor(std::chrono::seconds(10)).has_value());
    ASSERT_EQ(::kill(getpid(), SIGINT), 0);
    wg.Wait();
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(result.Text().rfind("service manager notification \"STATUS=Starting\" failed: ", 0), 0u) << result.Text();
}

}  // namespace
}  // namespace kelvane::platform
