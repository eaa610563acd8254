#include "net/testing/fd_count.h"

#include <dirent.h>

#include <thread>

#include "base/testing/wait.h"

namespace kelvane::testing {

std::size_t OpenFdCount() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) {
        return 0;
    }
    std::size_t n = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    ::closedir(d);
    return n - 1;  // the directory stream itself
}

std::size_t WaitFdCountAtMost(std::size_t want, std::chrono::milliseconds timeout) {
    std::size_t n = OpenFdCount();
    WaitUntil([&] { return (n = OpenFdCount()) <= want; }, timeout);
    return n;
}

}  // namespace kelvane::testing
