#include "platform/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace kelvane::platform {

int WriteAllFd(int fd, std::string_view s, std::size_t* written) {
    std::size_t done = 0;
    int err = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (written != nullptr) {
        *written = done;
    }
    return err;
}

}  // namespace kelvane::platform
