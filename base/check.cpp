#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace kelvane::base {

void CheckFailed(const char* cond, const char* file, int line, std::string_view msg) {
    std::fprintf(stderr, "fatal: %.*s\n  check failed: %s (%s:%d)\n", static_cast<int>(msg.size()), msg.data(), cond,
                 file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace kelvane::base
