#include "base/testing/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kelvane::testing {

pid_t StartProcess(const std::vector<std::string>& argv, int stdoutFd) {
    if (argv.empty()) {
        return -1;
    }
    // Built before the fork: the child may only make async-signal-safe calls.
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    cargs.reserve(args.size() + 1);
    for (auto& a : args) {
        cargs.push_back(a.data());
    }
    cargs.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (stdoutFd >= 0) {
            ::dup2(stdoutFd, 1);
        }
        // Only what exec needs: the test's sockets must not stay open in the child.
        for (int fd = 3; fd < 4096; ++fd) {
            ::close(fd);
        }
        ::execv(cargs[0], cargs.data());
        ::_exit(127);
    }
    return pid;
}

void StopProcess(pid_t& pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
}

}  // namespace kelvane::testing
