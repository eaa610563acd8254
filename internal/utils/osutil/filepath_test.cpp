#include "internal/utils/osutil/filepath.h"

#include <gtest/gtest.h>

namespace kelvane::osutil {
namespace {

TEST(FilePathTest, CleanJoinDir) {
    const std::vector<std::pair<std::string, std::string>> clean = {
        {"", "."},
        {"./config.toml", "config.toml"},
        {"a//b/./c/", "a/b/c"},
        {"a/../..", ".."},
        {"/../x", "/x"},
        {"/", "/"},
        {"a/b/../../c", "c"},
        {"../a/..", ".."},
    };
    for (const auto& [in, want] : clean) {
        EXPECT_EQ(CleanPath(in), want) << in;
    }
    EXPECT_EQ(JoinPath({"/opt/k", "./config.toml"}), "/opt/k/config.toml");
    EXPECT_EQ(JoinPath({"", "a", "", "b"}), "a/b");
    EXPECT_EQ(JoinPath({"", ""}), "");
    EXPECT_EQ(DirName("/opt/k/kelvane"), "/opt/k");
    EXPECT_EQ(DirName("kelvane"), ".");
    EXPECT_EQ(DirName("/kelvane"), "/");
    EXPECT_EQ(DirName(""), ".");
}

TEST(FilePathTest, ExecutableIsThisTest) {
    auto exe = Executable();
    ASSERT_TRUE(exe) << exe.error().Text();
    EXPECT_NE(exe->find("kelvane_osutil_test"), std::string::npos) << *exe;
}

}  // namespace
}  // namespace kelvane::osutil
