#include "platform/stderr_redirect.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "platform/sys_error.h"

namespace kelvane::platform {

base::Error RedirectStdErr(int fd) {
    std::cerr.flush();
    std::fflush(stderr);
    while (::dup2(fd, STDERR_FILENO) < 0) {
        if (errno != EINTR) {
            return SysError("dup2", "", errno);
        }
    }
    return {};
}

}  // namespace kelvane::platform
