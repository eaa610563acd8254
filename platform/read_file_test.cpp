#include "platform/read_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "base/testing/files.h"
#include "platform/sys_error.h"

namespace kelvane::platform {
namespace {

TEST(ReadFileTest, WholeContentOrAnOpenError) {
    kelvane::testing::TempDir dir("kelvane-readfile");
    ASSERT_FALSE(dir.Path().empty());
    const std::string path = (dir.Path() / "data").string();
    const std::string data = std::string(20000, 'a') + std::string("\0b", 2);  // more than one read, a NUL inside
    std::ofstream(path, std::ios::binary) << data;

    auto got = ReadFile(path);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, data);

    auto missing = ReadFile(path + ".missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Text(), "open " + path + ".missing: no such file or directory");
    auto info = base::As<SysErrorInfo>(missing.error());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Errno(), ENOENT);

    auto directory = ReadFile(dir.Path().string());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().Text(), "read " + dir.Path().string() + ": is a directory");
}

}  // namespace
}  // namespace kelvane::platform
