#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/testing/files.h"
#include "base/testing/wait.h"
#include "logging/file_sink.h"
#include "logging/logger.h"
#include "platform/rotating_file.h"

namespace kelvane::logging {
namespace {

namespace fs = std::filesystem;

// Polls cond for up to ten seconds.
template <typename F>
bool eventually(F cond) {
    return kelvane::testing::WaitUntil(cond);
}

// A destination that records what reaches it and can be told to fail.
struct recorder {
    std::mutex mu;
    std::vector<std::string> writes;
    bool fail = false;

    writeFunc Func() {
        return [this](std::string_view p) -> base::Error {
            std::lock_guard lock(mu);
            if (fail) {
                return base::Error::New("disk full");
            }
            writes.emplace_back(p);
            return {};
        };
    }
    std::string All() {
        std::lock_guard lock(mu);
        std::string s;
        for (const auto& w : writes) {
            s += w;
        }
        return s;
    }
    std::size_t Count() {
        std::lock_guard lock(mu);
        return writes.size();
    }
};

TEST(BufferedWriterTest, CollectsWholeWritesAndPassesLargeOnesThrough) {
    recorder out;
    bufferedWriter w(out.Func(), 8);
    ASSERT_FALSE(w.Write("abc"));
    ASSERT_FALSE(w.Write("defg"));
    EXPECT_EQ(out.Count(), 0U);
    ASSERT_FALSE(w.Write("hij"));  // does not fit: "abcdefg" goes, "hij" waits whole
    EXPECT_EQ(out.writes, (std::vector<std::string>{"abcdefg"}));
    EXPECT_EQ(w.Buffered(), 3U);
    ASSERT_FALSE(w.Write("01234"));  // exactly fills the buffer
    EXPECT_EQ(w.Buffered(), 8U);
    ASSERT_FALSE(w.Write("0123456789"));  // larger than the buffer: the pending writes first, then it alone
    EXPECT_EQ(out.writes, (std::vector<std::string>{"abcdefg", "hij01234", "0123456789"}));
    EXPECT_EQ(w.Buffered(), 0U);
}

// The buffer in front of a small rotating file, as the file target has them: every file, old or current,
// holds whole lines only, however the line lengths and the buffer size fall.
TEST(BufferedWriterTest, RotatedFilesHoldWholeLines) {
    testing::TempDir tmp{"kelvane-rotate-lines"};
    ASSERT_FALSE(tmp.Path().empty());
    platform::RotatingFile::Options o;
    o.path = (tmp.Path() / "uplink.log").string();
    o.maxSizeBytes = 1000;
    o.maxBackups = 1000;
    int tick = 0;
    o.now = [&tick] { return base::Time::Date(2025, 3, 1, 10, 0, 0, 0).Add(std::chrono::seconds(tick++)); };
    platform::RotatingFile file(o);
    std::string all;
    {
        bufferedWriter w([&file](std::string_view p) { return file.Write(p); }, 256);
        for (int i = 0; i < 400; ++i) {
            // Lengths from 2 to 300 bytes: some lines are longer than the buffer.
            std::string line =
                std::to_string(i) + ":" + std::string(static_cast<std::size_t>((i * 37) % 297), 'x') + "\n";
            all += line;
            ASSERT_FALSE(w.Write(line));
        }
        ASSERT_FALSE(w.Flush());
    }
    ASSERT_FALSE(file.Close());

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(tmp.Path())) {
        files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());  // old files by time, then uplink.log
    ASSERT_GT(files.size(), 10U);
    std::string joined;
    for (const auto& f : files) {
        std::string content = testing::ReadFile(f);
        SCOPED_TRACE(f.filename().string());
        ASSERT_FALSE(content.empty());
        EXPECT_EQ(content.back(), '\n');
        EXPECT_LE(content.size(), 1000U);
        // Each file starts with a line of its own: "<number>:".
        EXPECT_NE(content.find(':'), std::string::npos);
        EXPECT_TRUE(content[0] >= '0' && content[0] <= '9') << content.substr(0, 20);
        joined += content;
    }
    EXPECT_EQ(joined, all);
}

TEST(BufferedWriterTest, FailureIsKeptUntilReset) {
    recorder out;
    bufferedWriter w(out.Func(), 8);
    ASSERT_FALSE(w.Write("pending"));
    out.fail = true;
    base::Error err = w.Flush();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "disk full");
    out.fail = false;
    EXPECT_TRUE(w.Write("x"));  // still failing until reset
    EXPECT_TRUE(w.Flush());
    w.Reset();
    EXPECT_EQ(w.Buffered(), 0U);
    ASSERT_FALSE(w.Write("after"));
    ASSERT_FALSE(w.Flush());
    EXPECT_EQ(out.All(), "after");  // the pending bytes of the failure were dropped
}

TEST(FileSinkTest, FlusherDeliversWithoutAnExplicitFlush) {
    recorder out;
    fileSink sink(out.Func(), std::chrono::milliseconds(1));
    sink.Write("line one\n");
    sink.Write("line two\n");
    EXPECT_TRUE(eventually([&] { return out.All() == "line one\nline two\n"; })) << out.All();
}

TEST(FileSinkTest, FailedFlushIsReportedAndLoggingGoesOn) {
    recorder out;
    std::mutex mu;
    std::vector<std::string> reports;
    {
        fileSink sink(out.Func(), std::chrono::hours(1), 4096, [&](const base::Error& err) {
            std::lock_guard lock(mu);
            reports.push_back(err.Text());
        });
        out.fail = true;
        sink.Write("lost\n");
        sink.Flush();
        out.fail = false;
        sink.Write("kept\n");
        sink.Flush();
    }
    EXPECT_EQ(reports, (std::vector<std::string>{"disk full"}));
    EXPECT_EQ(out.All(), "kept\n");
}

TEST(FileSinkTest, DefaultFailureReportGoesToStandardOutputAndError) {
    recorder out;
    out.fail = true;
    fileSink sink(out.Func(), std::chrono::hours(1));
    sink.Write("x\n");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    sink.Flush();
    std::string stdoutText = ::testing::internal::GetCapturedStdout();
    std::string stderrText = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(stdoutText, "Unable to log. Err: disk full\n");
    EXPECT_EQ(stderrText, "Unable to log. Err: disk full\n");
}

class FileTargetTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    void TearDown() override { SetTargetConsole(); }
    testing::TempDir tmp_{"kelvane-filelog"};
    const fs::path dir_ = tmp_.Path();
};

// The file sink is created once per process, so this is the only test that sets a file target.
TEST_F(FileTargetTest, LinesReachTheFirstFileOnly) {
    SetTimeSource([] { return base::Time::Date(2025, 3, 1, 10, 15, 30, 999000000, -3600); });
    fs::path first = dir_ / "new" / "folder" / "uplink.log";
    fs::path second = dir_ / "other" / "uplink.log";

    SetTargetFile(first.string(), 25, 10);
    EXPECT_EQ(CurrentLogTarget(), LogTarget::File);
    // The folder exists before any line is written, so a crash-report file can be made beside the log.
    EXPECT_TRUE(fs::is_directory(first.parent_path()));

    auto log = NewLogger("Main", LoggerDetails{"thing-1", ""});
    log->Infof("Starting %s service", "Kelvane");
    log->ErrorDetailed({"", "corr-9", "127.0.0.1"}, "failed");
    NewLogger("SeventeenCharUnit")->Debug("d", 1);

    SetTargetFile(second.string(), 1, 1);
    NewLogger("Router")->Warn("still the first file");

    std::string want = "03/01/2025 10:15:30 [Main]" + std::string(13, ' ') +
                       " Info: [Thing:thing-1]Starting Kelvane service\n" + "03/01/2025 10:15:30 [Main]" +
                       std::string(13, ' ') + "Error: [Thing:thing-1][IP:127.0.0.1][CorrId:corr-9]failed\n" +
                       "03/01/2025 10:15:30 [SeventeenCharUni] Debug: d1\n" + "03/01/2025 10:15:30 [Router]" +
                       std::string(11, ' ') + " Warn: still the first file\n";
    // The flusher alone brings the lines to the file.
    EXPECT_TRUE(eventually([&] { return testing::ReadFile(first) == want; })) << testing::ReadFile(first);
    EXPECT_FALSE(fs::exists(second.parent_path()));

    NewLogger("Main")->Info("flushed at exit");
    Flush();
    EXPECT_NE(testing::ReadFile(first).find("flushed at exit\n"), std::string::npos);
    SetTimeSource({});
}

}  // namespace
}  // namespace kelvane::logging
