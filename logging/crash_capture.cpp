#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "base/result.h"
#include "base/sprintf.h"
#include "logging/logger.h"
#include "logging/target.h"
#include "platform/read_file.h"
#include "platform/stderr_redirect.h"
#include "platform/sys_error.h"

namespace kelvane::logging {

std::function<void()> RedirectStdErrToFile(const std::string& path) {
    const LoggerPtr& panic = panicLogger();
    // The report is emptied only once its content reached a log target. One that a filter or the level mask
    // dropped, or that could not be read, stays, and this run's output is appended to it for a later start.
    bool keep = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            auto content = platform::ReadFile(path);
            if (!content.ok()) {
                panic->Errorf("Failed to read from error file. %s", content.error());
                keep = true;
            } else if (!content->empty()) {
                keep = !logReached("Panic", {}, LogLevel::Error, {}, [&] {
                    return base::Sprintf(
                        "The following was written to sdtErr on last run. Might have been caused by a panic: %s",
                        *content);
                });
            }
        }
    } else if (errno != ENOENT) {
        // The path exists in some form but cannot be examined; say so and try to create it anyway.
        panic->Errorf("Failed to read from error file. %s", platform::SysError("stat", path, errno));
        keep = true;
    }

    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (keep ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) {
        panic->Errorf("Failed to create file '%s'. %s", path, platform::SysError("open", path, errno));
        return [] {};
    }
    if (auto err = platform::RedirectStdErr(fd)) {
        panic->Errorf("Failed to redirect stdErr to file. %s", err);
    }
    auto closed = std::make_shared<std::atomic<bool>>(false);
    return [fd, closed] {
        if (!closed->exchange(true)) {
            ::close(fd);
        }
    };
}

}  // namespace kelvane::logging
