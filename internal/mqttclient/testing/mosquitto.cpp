#include "internal/mqttclient/testing/mosquitto.h"
#include "base/clock.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/sprintf.h"
#include "base/testing/process.h"
#include "net/tcp_conn.h"
#include "net/testing/free_port.h"

namespace kelvane::mqtttest {

namespace {

constexpr const char* kBinary = "/usr/sbin/mosquitto";

}  // namespace

base::Result<std::unique_ptr<Mosquitto>> Mosquitto::Start(const std::string& extraConfig) {
    std::unique_ptr<Mosquitto> m(new Mosquitto());
    if (m->dir_.Path().empty()) {
        return base::Error::New("mosquitto: no temporary directory");
    }
    if (::access(kBinary, X_OK) != 0) {
        return base::Error::New(base::Sprintf("mosquitto: %s is not installed", kBinary));
    }
    const std::string dir = m->dir_.Path().string();
    m->conf_ = dir + "/mosquitto.conf";
    // Started as root, mosquitto would change to its own user, which cannot write into the private directory.
    const struct passwd* pw = ::getpwuid(::geteuid());
    base::Error err;
    // A free port can be taken by someone else before mosquitto binds it: then it exits, and another port is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m->port_ = testing::FreePort();
        if (m->port_ == 0) {
            return base::Error::New("mosquitto: no free port");
        }
        std::ofstream f(m->conf_, std::ios::trunc);
        if (pw != nullptr) {
            f << "user " << pw->pw_name << "\n";
        }
        f << "listener " << m->port_ << " 127.0.0.1\n"
          << "allow_anonymous true\npersistence false\n"
          << "log_dest file " << dir << "/mosquitto.log\nlog_type all\n"
          << extraConfig;
        f.close();
        if (!f) {
            return base::Error::New("mosquitto: cannot write its configuration");
        }
        err = m->launch();
        if (!err) {
            return m;
        }
    }
    return err;
}

Mosquitto::~Mosquitto() { Stop(); }

base::Error Mosquitto::launch() {
    pid_t pid = testing::StartProcess({kBinary, "-c", conf_});
    if (pid < 0) {
        return base::Error::New("mosquitto: fork failed");
    }
    pid_ = pid;
    paused_ = false;
    // Ready once it accepts connections; a port taken by someone else shows as an early exit.
    for (int i = 0; i < 2000; ++i) {
        auto c = net::DialTCP(Address(), std::chrono::seconds(1));
        if (c.ok()) {
            (*c)->Close();
            return {};
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return base::Error::New(base::Sprintf("mosquitto exited at start: %s", Log()));
        }
        base::Sleep(std::chrono::milliseconds(10));
    }
    Stop();
    return base::Error::New("mosquitto: not accepting connections after 20 s");
}

void Mosquitto::Stop() {
    testing::StopProcess(pid_);
    paused_ = false;
}

base::Error Mosquitto::Restart() {
    if (pid_ > 0) {
        return base::Error::New("mosquitto: still running");
    }
    return launch();
}

void Mosquitto::Pause() {
    if (pid_ > 0 && !paused_) {
        ::kill(pid_, SIGSTOP);
        paused_ = true;
    }
}

void Mosquitto::Resume() {
    if (pid_ > 0 && paused_) {
        ::kill(pid_, SIGCONT);
        paused_ = false;
    }
}

std::string Mosquitto::Log() const { return testing::ReadFile(dir_.Path() / "mosquitto.log"); }

}  // namespace kelvane::mqtttest
