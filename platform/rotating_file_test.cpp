#include "platform/rotating_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/testing/files.h"

namespace kelvane::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> listDir(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class RotatingFileTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    // A clock that moves one second per rotation, starting at 2025-03-01 10:15:30.000 UTC.
    RotatingFile::Options opts(std::int64_t maxSize, int maxBackups) {
        RotatingFile::Options o;
        o.path = (dir_ / "logs" / "uplink.log").string();
        o.maxSizeBytes = maxSize;
        o.maxBackups = maxBackups;
        o.now = [this] { return base::Time::Date(2025, 3, 1, 10, 15, 30 + ticks_++, 0, 3600).In(3600); };
        return o;
    }

    testing::TempDir tmp_{"kelvane-rotate"};
    const fs::path dir_ = tmp_.Path();
    int ticks_ = 0;
};

TEST_F(RotatingFileTest, BackupNames) {
    struct Case {
        std::string path;
        base::Time t;
        std::string want;
    };
    std::vector<Case> cases = {
        {"/var/log/k/uplink.log", base::Time::Date(2025, 3, 1, 10, 15, 30, 0),
         "/var/log/k/uplink-2025-03-01T10-15-30.000.log"},
        // The name carries UTC whatever zone the time is in.
        {"logs/uplink.log", base::Time::Date(2025, 3, 1, 11, 15, 30, 7000000, 3600),
         "logs/uplink-2025-03-01T10-15-30.007.log"},
        {"uplink", base::Time::Date(2024, 12, 31, 23, 59, 59, 999000000), "uplink-2024-12-31T23-59-59.999"},
        {"a.b/c.tar.gz", base::Time::Date(2025, 1, 2, 3, 4, 5, 0), "a.b/c.tar-2025-01-02T03-04-05.000.gz"},
        {"/x.log", base::Time::Date(2025, 1, 2, 3, 4, 5, 0), "/x-2025-01-02T03-04-05.000.log"},
    };
    for (const auto& c : cases) {
        RotatingFile::Options o;
        o.path = c.path;
        EXPECT_EQ(RotatingFile(o).BackupName(c.t), c.want) << c.path;
    }
}

TEST_F(RotatingFileTest, OpenCreatesTheFolderAndAppends) {
    auto o = opts(1 << 20, 3);
    {
        RotatingFile f(o);
        ASSERT_FALSE(f.Open());
        EXPECT_TRUE(fs::is_directory(dir_ / "logs"));
        EXPECT_TRUE(fs::exists(o.path));
        ASSERT_FALSE(f.Write("first\n"));
    }
    RotatingFile again(o);
    ASSERT_FALSE(again.Write("second\n"));
    ASSERT_FALSE(again.Close());
    EXPECT_EQ(testing::ReadFile(o.path), "first\nsecond\n");
}

TEST_F(RotatingFileTest, RotatesWhenAWriteWouldExceedTheSize) {
    auto o = opts(10, 5);
    RotatingFile f(o);
    ASSERT_FALSE(f.Write("12345"));
    ASSERT_FALSE(f.Write("67890"));  // exactly the maximum: no rotation yet
    ASSERT_FALSE(f.Write("abc"));
    ASSERT_FALSE(f.Close());
    EXPECT_EQ(listDir(dir_ / "logs"), (std::vector<std::string>{"uplink-2025-03-01T09-15-30.000.log", "uplink.log"}));
    EXPECT_EQ(testing::ReadFile(dir_ / "logs" / "uplink-2025-03-01T09-15-30.000.log"), "1234567890");
    EXPECT_EQ(testing::ReadFile(o.path), "abc");
}

TEST_F(RotatingFileTest, RotatesBetweenLinesOnly) {
    struct Case {
        std::string name;
        std::int64_t maxSize;
        std::vector<std::string> writes;
        std::vector<std::string> files;  // oldest first, the current file last
    };
    const std::vector<Case> cases = {
        {"a block's lines that fit stay", 10, {"aaaa\nbbbb\ncccc\n"}, {"aaaa\nbbbb\n", "cccc\n"}},
        {"no line fits the rest", 12, {"aaaa\n", "bbbb\ncccc\ndddd\n"}, {"aaaa\nbbbb\n", "cccc\ndddd\n"}},
        {"a block over several files", 5, {"aaaa\nbbbb\ncccc\n"}, {"aaaa\n", "bbbb\n", "cccc\n"}},
        {"a line longer than the maximum", 4, {"ab\n", "0123456789\ncd\n"}, {"ab\n", "0123456789\n", "cd\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "logs");
        ticks_ = 0;
        auto o = opts(c.maxSize, 10);
        RotatingFile f(o);
        for (const auto& w : c.writes) {
            ASSERT_FALSE(f.Write(w));
        }
        ASSERT_FALSE(f.Close());
        std::vector<std::string> got;
        for (const auto& name : listDir(dir_ / "logs")) {
            got.push_back(testing::ReadFile(dir_ / "logs" / name));
        }
        EXPECT_EQ(got, c.files);
    }
}

TEST_F(RotatingFileTest, ExistingFileCountsTowardsTheSize) {
    auto o = opts(10, 5);
    fs::create_directories(dir_ / "logs");
    std::ofstream(o.path) << "old-data";
    RotatingFile f(o);
    ASSERT_FALSE(f.Write("new"));
    ASSERT_FALSE(f.Close());
    EXPECT_EQ(testing::ReadFile(o.path), "new");
    EXPECT_EQ(testing::ReadFile(dir_ / "logs" / "uplink-2025-03-01T09-15-30.000.log"), "old-data");
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestOldFiles) {
    struct Case {
        int maxBackups;
        std::vector<std::string> want;
    };
    std::vector<Case> cases = {
        {2,
         {"uplink-2025-03-01T09-15-32.000.log", "uplink-2025-03-01T09-15-33.000.log", "uplink-notatime.log",
          "uplink.log", "uplink.log.crashreport"}},
        {0, {"uplink-notatime.log", "uplink.log", "uplink.log.crashreport"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_ / "logs");
        ticks_ = 0;
        fs::create_directories(dir_ / "logs");
        // Files that are not old log files are never deleted.
        std::ofstream(dir_ / "logs" / "uplink.log.crashreport") << "x";
        std::ofstream(dir_ / "logs" / "uplink-notatime.log") << "x";
        auto o = opts(4, c.maxBackups);
        RotatingFile f(o);
        for (std::string chunk : {"aaaa", "bbbb", "cccc", "dddd", "eeee"}) {
            ASSERT_FALSE(f.Write(chunk));
        }
        ASSERT_FALSE(f.Close());
        EXPECT_EQ(listDir(dir_ / "logs"), c.want) << c.maxBackups;
        EXPECT_EQ(testing::ReadFile(o.path), "eeee");
        if (c.maxBackups == 2) {
            EXPECT_EQ(testing::ReadFile(dir_ / "logs" / "uplink-2025-03-01T09-15-33.000.log"), "dddd");
        }
    }
}

TEST_F(RotatingFileTest, RotationsInTheSameMillisecondLoseNothing) {
    auto o = opts(4, 10);
    o.now = [] { return base::Time::Date(2025, 3, 1, 10, 15, 30, 0); };
    RotatingFile f(o);
    for (std::string chunk : {"aaaa", "bbbb", "cccc"}) {
        ASSERT_FALSE(f.Write(chunk));
    }
    ASSERT_FALSE(f.Close());
    EXPECT_EQ(listDir(dir_ / "logs"), (std::vector<std::string>{"uplink-2025-03-01T10-15-30.000.log",
                                                                "uplink-2025-03-01T10-15-30.001.log", "uplink.log"}));
    EXPECT_EQ(testing::ReadFile(dir_ / "logs" / "uplink-2025-03-01T10-15-30.000.log"), "aaaa");
    EXPECT_EQ(testing::ReadFile(dir_ / "logs" / "uplink-2025-03-01T10-15-30.001.log"), "bbbb");
}

TEST_F(RotatingFileTest, OversizedWriteGoesWholeIntoAFreshFile) {
    auto o = opts(4, 10);
    RotatingFile f(o);
    ASSERT_FALSE(f.Write("ab"));
    ASSERT_FALSE(f.Write("0123456789"));
    ASSERT_FALSE(f.Close());
    EXPECT_EQ(testing::ReadFile(o.path), "0123456789");
    EXPECT_EQ(testing::ReadFile(dir_ / "logs" / "uplink-2025-03-01T09-15-30.000.log"), "ab");
}

TEST_F(RotatingFileTest, FailuresAreReported) {
    fs::create_directories(dir_ / "blocked");
    std::ofstream(dir_ / "blocked" / "file") << "x";
    RotatingFile::Options o;
    o.path = (dir_ / "blocked" / "file" / "uplink.log").string();  // a folder that is a file
    RotatingFile f(o);
    base::Error err = f.Open();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("not a directory"), std::string::npos) << err.Text();
    EXPECT_TRUE(f.Write("x"));
}

}  // namespace
}  // namespace kelvane::platform
