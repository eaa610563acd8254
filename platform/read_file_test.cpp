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

    auto got = ReadFile(path, data.size());
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, data);

    auto missing = ReadFile(path + ".missing", 1 << 20);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Text(), "open " + path + ".missing: no such file or directory");
    auto info = base::As<SysErrorInfo>(missing.error());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Errno(), ENOENT);

    auto directory = ReadFile(dir.Path().string(), 1 << 20);
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().Text(), "read " + dir.Path().string() + ": is a directory");
}

TEST(ReadFileTest, ContentBeyondTheLimitIsRefused) {
    kelvane::testing::TempDir dir("kelvane-readfile");
    ASSERT_FALSE(dir.Path().empty());
    const std::string path = (dir.Path() / "data").string();
    std::ofstream(path, std::ios::binary) << std::string(20001, 'a');
    auto big = ReadFile(path, 20000);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().Text(), "read " + path + ": larger than 20000 bytes");
    // A device has no size to trust and no end.
    auto endless = ReadFile("/dev/zero", 1 << 16);
    ASSERT_FALSE(endless.ok());
    EXPECT_EQ(endless.error().Text(), "read /dev/zero: larger than 65536 bytes");
}

}  // namespace
}  // namespace kelvane::platform
