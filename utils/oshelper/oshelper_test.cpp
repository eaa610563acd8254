#include "utils/oshelper/oshelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/files.h"

namespace kelvane::oshelper {
namespace {

class OsHelperTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_all, ec);
    }
    testing::TempDir tmp_{"oshelper"};
    const std::filesystem::path dir_ = tmp_.Path();
};

TEST_F(OsHelperTest, PathExists) {
    EXPECT_TRUE(PathExists(dir_.string()));
    EXPECT_FALSE(PathExists((dir_ / "missing").string()));
    std::ofstream(dir_ / "file") << "x";
    EXPECT_TRUE(PathExists((dir_ / "file").string()));
    // A path through a regular file is not "missing" (ENOTDIR): it counts as existing.
    EXPECT_TRUE(PathExists((dir_ / "file" / "below").string()));
}

TEST_F(OsHelperTest, MkdirAllCreatesMissingParents) {
    const auto deep = dir_ / "a" / "b" / "c";
    EXPECT_FALSE(MkdirAllIfNotExist(deep.string() + "//"));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    // Existing: nothing to do, no failure.
    EXPECT_FALSE(MkdirAllIfNotExist(deep.string()));
    EXPECT_FALSE(MkdirAllIfNotExist(dir_.string()));
}

TEST_F(OsHelperTest, MkdirAllReportsFailures) {
    std::ofstream(dir_ / "file") << "x";
    const std::string underFile = (dir_ / "file" / "x" / "y").string();
    // The path itself "exists" (ENOTDIR), so nothing is attempted.
    EXPECT_FALSE(MkdirAllIfNotExist(underFile));

    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root";
    }
    const auto locked = dir_ / "locked";
    std::filesystem::create_directory(locked);
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const std::string target = (locked / "sub").string();
    base::Error err = MkdirAllIfNotExist(target);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "mkdir " + target + ": permission denied");
}

}  // namespace
}  // namespace kelvane::oshelper
