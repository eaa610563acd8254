#include "platform/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/sprintf.h"
#include "platform/sys_error.h"

namespace kelvane::platform {

base::Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return SysError("open", path, errno);
    }
    std::string content;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int e = errno;
            ::close(fd);
            return SysError("read", path, e);
        }
        if (n == 0) {
            break;
        }
        content.append(buf, static_cast<std::size_t>(n));
        if (content.size() > limit) {
            ::close(fd);
            return base::Errorf("read %s: larger than %d bytes", path, static_cast<int>(limit));
        }
    }
    ::close(fd);
    return content;
}

}  // namespace kelvane::platform
