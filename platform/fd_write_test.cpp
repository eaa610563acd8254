#include "platform/fd_write.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace kelvane::platform {
namespace {

// More than a pipe holds, so the write is split and has to go on after the reader drains it.
TEST(FdWriteTest, WritesEverythingThroughShortWrites) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const std::string data(1 << 20, 'k');
    std::string got;
    std::thread reader([&] {
        char buf[8192];
        for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) {
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    std::size_t written = 0;
    EXPECT_EQ(WriteAllFd(p[1], data, &written), 0);
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(got, data);
}

TEST(FdWriteTest, ReportsTheErrnoOfAFailedWrite) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::size_t written = 99;
    EXPECT_EQ(WriteAllFd(fd, "x", &written), EBADF);
    EXPECT_EQ(written, 0U);
    ::close(fd);
}

}  // namespace
}  // namespace kelvane::platform
