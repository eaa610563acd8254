// Runs the built `kelvane` as a child process and checks what an operator sees: exit statuses, output,
// the reaction to signals and the notifications of service mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimeout = std::chrono::seconds(20);

class Child {
  public:
    struct Options {
        std::vector<std::string> args;
        std::string cwd;
        std::map<std::string, std::string> env;  // added to a cleaned environment
        bool servicePid = false;                 // set SYSTEMD_EXEC_PID to the child's own id
        std::string binary = KELVANE_BINARY;
    };

    explicit Child(const Options& o) {
        int out[2];
        int err[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            if (chdir(o.cwd.c_str()) != 0) {
                _exit(127);
            }
            // Whatever runs the tests must not make the child believe it is a service.
            unsetenv("NOTIFY_SOCKET");
            unsetenv("SYSTEMD_EXEC_PID");
            for (const auto& [k, v] : o.env) {
                setenv(k.c_str(), v.c_str(), 1);
            }
            if (o.servicePid) {
                setenv("SYSTEMD_EXEC_PID", std::to_string(getpid()).c_str(), 1);
            }
            std::vector<char*> argv;
            std::string bin = o.binary;
            argv.push_back(bin.data());
            std::vector<std::string> args = o.args;
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(outFd_);
        close(errFd_);
    }

    pid_t Pid() const { return pid_; }

    /// Reads until text appears on standard output; false on time-out or end of output.
    bool WaitForOutput(const std::string& text) {
        auto deadline = Clock::now() + kTimeout;
        while (out_.find(text) == std::string::npos) {
            if (!pump(deadline)) {
                return false;
            }
        }
        return true;
    }

    /// Waits for the end and returns the exit status (-signal if it died of a signal).
    int Wait() {
        auto deadline = Clock::now() + kTimeout;
        while (pump(deadline)) {
        }
        int status = 0;
        for (;;) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                break;
            }
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "child did not end";
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            pollfd none{};
            poll(&none, 0, 20);
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    const std::string& Out() const { return out_; }
    const std::string& Err() const { return err_; }

  private:
    // Reads what is available on either pipe; false once both are at their end or the deadline passed.
    bool pump(Clock::time_point deadline) {
        if (outDone_ && errDone_) {
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd fds[2] = {{outDone_ ? -1 : outFd_, POLLIN, 0}, {errDone_ ? -1 : errFd_, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left)) <= 0) {
            return false;
        }
        readOne(fds[0], outFd_, out_, outDone_);
        readOne(fds[1], errFd_, err_, errDone_);
        return true;
    }
    static void readOne(const pollfd& p, int fd, std::string& into, bool& done) {
        if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            done = true;
        } else {
            into.append(buf, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool outDone_ = false;
    bool errDone_ = false;
    bool reaped_ = false;
    std::string out_;
    std::string err_;
};

class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("kelvane-process-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void writeConfig(const std::string& content) { std::ofstream(dir_ / "config.toml") << content; }
    std::string validConfig() const {
        return "program-data = \"" + (dir_ / "data").string() + "\"\nprogram-common = \"" + (dir_ / "common").string() +
               "\"\n[targets]\nKXM = \"http://localhost:123\"\n";
    }
    Child::Options options(std::vector<std::string> args = {}) const {
        Child::Options o;
        o.args = std::move(args);
        o.cwd = dir_.string();
        o.env = {{"HOME", dir_.string()}};
        return o;
    }

    std::filesystem::path dir_;
};

TEST_F(ProcessTest, NoTargetsEndsWithStatusOne) {
    Child c(options());
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_NE(c.Out().find("No config file found at ./config.toml. open ./config.toml: no such file or directory\n"),
              std::string::npos)
        << c.Out();
    EXPECT_NE(c.Err().find("at least one target must be defined in the targets parameter\n"), std::string::npos)
        << c.Err();
}

TEST_F(ProcessTest, BadOptionAndHelp) {
    writeConfig(validConfig());
    {
        Child c(options({"-no-such-option"}));
        EXPECT_EQ(c.Wait(), 2);
        EXPECT_EQ(c.Err().rfind("flag provided but not defined: -no-such-option\nUsage of kelvane:\n", 0), 0u)
            << c.Err();
        EXPECT_NE(c.Err().find("  -mqtt-port int\n"), std::string::npos);
    }
    {
        Child c(options({"-mqtt-port", "many"}));
        EXPECT_EQ(c.Wait(), 2);
        EXPECT_EQ(c.Err().rfind("invalid value \"many\" for flag -mqtt-port: parse error\nUsage of kelvane:\n", 0), 0u)
            << c.Err();
    }
    for (const char* help : {"-h", "--help"}) {
        Child c(options({help}));
        EXPECT_EQ(c.Wait(), 0) << help;
        EXPECT_EQ(c.Err().rfind("Usage of kelvane:\n", 0), 0u) << c.Err();
    }
}

TEST_F(ProcessTest, BadConfigFileEndsWithStatusOne) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nope = 1\n", "Could not read config file ./config.toml. unknown argument nope in config file\n"},
        {"mqtt-port = \"x\"\n",
         "Could not read config file ./config.toml. failed to set parameter mqtt-port from config file. parse "
         "error\n"},
        {"mqtt-port = \n", "Could not read config file ./config.toml. failed to parse TOML file. line 1"},
        {"[targets]\nKXM = \"http://h:99999\"\n", "http://h:99999 is not a valid URL. "},
        {"[targets]\nKXM = \"http://h/a b\"\n", "unexpected target b. Expected format <targetName>:<url>\n"},
        {"log-target = \"NOPE\"\n[targets]\nKXM = \"http://h\"\n", "Unable to set log target UNKNOWN\n"},
    };
    for (const auto& [content, message] : cases) {
        SCOPED_TRACE(content);
        writeConfig(content);
        Child c(options());
        EXPECT_EQ(c.Wait(), 1);
        EXPECT_NE(c.Err().find(message), std::string::npos) << c.Err();
    }
}

TEST_F(ProcessTest, InvalidMqttPortEndsWithStatusOne) {
    writeConfig(validConfig() + "");
    Child c(options({"-mqtt-host=localhost", "-mqtt-port=70000"}));
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_NE(c.Err().find("Invalid MQTT port\n"), std::string::npos) << c.Err();
}

TEST_F(ProcessTest, StartsLogsDirectoriesAndStopsOnSigterm) {
    writeConfig(validConfig());
    Child c(options());
    ASSERT_TRUE(c.WaitForOutput("No MQTT connection defined in config")) << c.Out() << c.Err();
    EXPECT_NE(
        c.Out().find(" [Main] " + std::string(12, ' ') + " Info: ProgramCommon dir: " + (dir_ / "common").string()),
        std::string::npos)
        << c.Out();
    EXPECT_NE(c.Out().find("Info: ProgramData dir: " + (dir_ / "data").string() + "\n"), std::string::npos);
    EXPECT_NE(c.Out().find("Info: Temp dir: "), std::string::npos);
    EXPECT_NE(c.Out().find(" Warn: No MQTT connection defined in config\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data"));
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "common"));

    ASSERT_EQ(kill(c.Pid(), SIGTERM), 0);
    EXPECT_EQ(c.Wait(), 0);
    const std::string stars(33, '*');
    EXPECT_NE(c.Out().find("\n" + stars + "\nShutdown signal terminated received\n" + stars + "\n"), std::string::npos)
        << c.Out();
    EXPECT_NE(c.Out().find("[OS]"), std::string::npos);
}

TEST_F(ProcessTest, SecondSignalDuringShutdownChangesNothing) {
    writeConfig(validConfig());
    Child c(options());
    ASSERT_TRUE(c.WaitForOutput("No MQTT connection defined in config")) << c.Out() << c.Err();
    ASSERT_EQ(kill(c.Pid(), SIGINT), 0);
    ASSERT_EQ(kill(c.Pid(), SIGTERM), 0);
    EXPECT_EQ(c.Wait(), 0);  // not killed by the second signal
    // Whichever arrived first is acted on, once; the other leaves no trace.
    const std::string stars(33, '*');
    auto banners = [&](const std::string& name) {
        std::size_t n = 0;
        const std::string banner = stars + "\nShutdown signal " + name + " received\n" + stars;
        for (auto pos = c.Out().find(banner); pos != std::string::npos; pos = c.Out().find(banner, pos + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(banners("interrupt") + banners("terminated"), 1u) << c.Out();
}

TEST_F(ProcessTest, FileLoggingWritesTheLogAndTheCrashReportFile) {
    writeConfig(validConfig() + "");
    std::string log = (dir_ / "logs" / "k.log").string();
    Child c(options({"-log-target=FILE", "-log-file=" + log}));
    // Nothing on standard output but the config notice; wait for the log line to reach the file.
    auto deadline = Clock::now() + kTimeout;
    std::string content;
    while (content.find("No MQTT connection defined in config") == std::string::npos && Clock::now() < deadline) {
        std::ifstream in(log);
        content.assign(std::istreambuf_iterator<char>(in), {});
        pollfd none{};
        poll(&none, 0, 20);
    }
    ASSERT_NE(content.find("No MQTT connection defined in config"), std::string::npos) << content;
    EXPECT_TRUE(std::filesystem::exists(log + ".crashreport"));
    ASSERT_EQ(kill(c.Pid(), SIGTERM), 0);
    EXPECT_EQ(c.Wait(), 0);
    std::ifstream in(log);
    content.assign(std::istreambuf_iterator<char>(in), {});
    // Flushed at exit: the shutdown line is in the file.
    EXPECT_NE(content.find("Shutdown signal terminated received"), std::string::npos) << content;
}

class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~NotifySocket() {
        close(fd_);
        unlink(path_.c_str());
    }
    std::string Next() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) {
            return "<time-out>";
        }
        char buf[1024];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
    }

  private:
    std::string path_;
    int fd_ = -1;
};

TEST_F(ProcessTest, ServiceModeNotifiesSystemdAndStopsOnSigterm) {
    // A service reads the config.toml beside its executable, so it runs from a copy in the test folder.
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::copy_file(KELVANE_BINARY, dir_ / "bin" / "kelvane");
    std::ofstream(dir_ / "bin" / "config.toml") << validConfig();
    // The socket path must fit into sun_path.
    std::string sockPath = "/tmp/kelvane-notify-" + std::to_string(getpid());
    unlink(sockPath.c_str());
    NotifySocket sock(sockPath);
    auto o = options();
    o.env["NOTIFY_SOCKET"] = sockPath;
    o.servicePid = true;
    o.binary = (dir_ / "bin" / "kelvane").string();
    Child c(o);
    EXPECT_EQ(sock.Next(), "STATUS=Starting");
    EXPECT_EQ(sock.Next(), "READY=1\nSTATUS=Running");
    ASSERT_TRUE(c.WaitForOutput("No MQTT connection defined in config")) << c.Out() << c.Err();
    EXPECT_NE(c.Out().find("Info: Starting Kelvane service\n"), std::string::npos) << c.Out();
    ASSERT_EQ(kill(c.Pid(), SIGTERM), 0);
    EXPECT_EQ(sock.Next(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(sock.Next(), "STATUS=Stopped");
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_NE(c.Out().find(" Info: Shutdown\n"), std::string::npos) << c.Out();
    EXPECT_NE(c.Out().find(" Info: Kelvane service stopped\n"), std::string::npos) << c.Out();
    // In service mode the console banner belongs to the signal watcher, which does not run.
    EXPECT_EQ(c.Out().find("Shutdown signal"), std::string::npos) << c.Out();
}

}  // namespace
