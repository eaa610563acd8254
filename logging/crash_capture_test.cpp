#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/files.h"
#include "logging/logger.h"

namespace kelvane::logging {
namespace {

namespace fs = std::filesystem;

std::size_t count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Runs the child to its end and returns its wait status; extra are its unit filter and level arguments.
int runChild(const std::string& logFile, const std::string& mode, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {KELVANE_CRASH_CHILD, logFile, mode};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(KELVANE_CRASH_CHILD, argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

class CrashCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    testing::TempDir tmp_{"kelvane-crash"};
    const fs::path dir_ = tmp_.Path();
};

TEST_F(CrashCaptureTest, ReportOfACrashIsLoggedOnceAtTheNextStart) {
    struct Case {
        std::string mode;
        int signal;
        std::string report;
    };
    std::vector<Case> cases = {
        {"abort", SIGABRT, "fatal error: SIGABRT (signal 6)"},
        {"segv", SIGSEGV, "fatal error: SIGSEGV (signal 11) at address 0x"},
        // A stack overflow leaves the handler only its alternate stack, on the main thread and on a task's.
        {"overflow", SIGSEGV, "fatal error: SIGSEGV (signal 11) at address 0x"},
        {"task-segv", SIGSEGV, "fatal error: SIGSEGV (signal 11) at address 0x"},
        {"task-overflow", SIGSEGV, "fatal error: SIGSEGV (signal 11) at address 0x"},
        {"throw", SIGABRT,
         "fatal error: terminate called after throwing an instance of 'std::runtime_error'\n  what(): boom in the "
         "child"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The first start: the folder of the log does not exist yet.
        fs::path logFile = dir_ / c.mode / "logs" / "uplink.log";
        fs::path crashFile = logFile.string() + ".crashreport";

        int status = runChild(logFile.string(), c.mode);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        std::string report = testing::ReadFile(crashFile);
        EXPECT_NE(report.find(c.report), std::string::npos) << report;
        EXPECT_NE(report.find("backtrace:\n"), std::string::npos) << report;

        status = runChild(logFile.string(), "start");
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        status = runChild(logFile.string(), "start");
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        std::string log = testing::ReadFile(logFile);
        EXPECT_EQ(count(log,
                        "[Panic]            Error: The following was written to sdtErr on last run. Might have "
                        "been caused by a panic: "),
                  1U)
            << log;
        EXPECT_NE(log.find(report), std::string::npos) << log;
        // The crashed run's own line may be lost with its unflushed buffer; both orderly runs' lines are there.
        EXPECT_GE(count(log, "Info: started\n"), 2U) << log;
        EXPECT_EQ(testing::ReadFile(crashFile), "");
    }
}

TEST_F(CrashCaptureTest, AReportThatNoTargetTookIsKeptForALaterStart) {
    struct Case {
        std::string name;
        std::vector<std::string> options;  // unit filter, level
    };
    const std::vector<Case> cases = {
        {"a deny list with Panic", {"!Panic"}},
        {"an allow list without Panic", {"Main"}},
        {"a level without Error", {"", "INFO"}},
    };
    const std::string logged =
        "[Panic]            Error: The following was written to sdtErr on last run. Might have been caused by a "
        "panic: report of the crashed run\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path logFile = dir_ / c.name / "uplink.log";
        fs::path crashFile = logFile.string() + ".crashreport";
        fs::create_directories(logFile.parent_path());
        std::ofstream(crashFile) << "report of the crashed run\n";

        int status = runChild(logFile.string(), "start", c.options);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(testing::ReadFile(crashFile).rfind("report of the crashed run\n", 0), 0U)
            << testing::ReadFile(crashFile);
        EXPECT_EQ(testing::ReadFile(logFile).find("report of the crashed run"), std::string::npos);

        // The next start whose options let the line through logs it once and empties the file.
        status = runChild(logFile.string(), "start");
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(count(testing::ReadFile(logFile), logged), 1U) << testing::ReadFile(logFile);
        EXPECT_EQ(testing::ReadFile(crashFile), "");
    }
}

// Capture lines of the current (console) target for the in-process cases.
class CrashCaptureInProcessTest : public CrashCaptureTest {
  protected:
    void SetUp() override {
        CrashCaptureTest::SetUp();
        SetTargetConsole([this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    void TearDown() override {
        SetTargetConsole();
        CrashCaptureTest::TearDown();
    }
    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST_F(CrashCaptureInProcessTest, AFolderIsNotReadAndCannotBeOpened) {
    fs::create_directories(dir_ / "report");
    auto cleanup = RedirectStdErrToFile((dir_ / "report").string());
    cleanup();
    ASSERT_EQ(lines_.size(), 1U);
    EXPECT_NE(lines_[0].find("[Panic]            Error: Failed to create file '" + (dir_ / "report").string() +
                             "'. open " + (dir_ / "report").string() + ": is a directory\n"),
              std::string::npos)
        << lines_[0];
}

TEST_F(CrashCaptureInProcessTest, MissingFolderIsReported) {
    std::string path = (dir_ / "missing" / "x.crashreport").string();
    auto cleanup = RedirectStdErrToFile(path);
    cleanup();
    ASSERT_EQ(lines_.size(), 1U);
    EXPECT_NE(lines_[0].find("Failed to create file '" + path + "'. open " + path + ": no such file or directory"),
              std::string::npos)
        << lines_[0];
}

}  // namespace
}  // namespace kelvane::logging
