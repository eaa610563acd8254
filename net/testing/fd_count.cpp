#include "net/testing/fd_count.h"

#include <dirent.h>

#include <thread>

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
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::size_t n = OpenFdCount();
    while (n > want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = OpenFdCount();
    }
    return n;
}

}  // namespace kelvane::testing
