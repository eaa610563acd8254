#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kelvane::platform {

/// A log file that rotates by size. Lines are appended to an existing file; when a write would make the file
/// larger than the maximum size, the lines of it that still fit are appended, the file is renamed to "<name
/// without extension>-<UTC time as 2006-01-02T15-04-05.000><extension>" and a new one is started with the
/// rest, so every file starts and ends with a whole line (LF-terminated); beyond the maximum number of old
/// files the oldest are deleted. A single line larger than the maximum goes whole into a fresh file (nothing
/// is dropped). Thread safe.
class RotatingFile {
  public:
    struct Options {
        std::string path;
        std::int64_t maxSizeBytes = 25LL << 20;
        /// Old files kept; 0 keeps none.
        int maxBackups = 10;
        /// The time of a rotation (converted to UTC for the name); the machine clock if empty.
        std::function<base::Time()> now;
    };

    explicit RotatingFile(Options opts);
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    /// Creates the folder if missing and opens (or creates) the file for appending.
    base::Error Open();
    /// Appends p, rotating first if needed; opens the file if it is not open.
    base::Error Write(std::string_view p);
    /// Closes the file; a later Write opens it again.
    base::Error Close();

    /// The name an old file gets for a rotation at t.
    [[nodiscard]] std::string BackupName(const base::Time& t) const;

  private:
    base::Error openLocked();
    base::Error rotateLocked();
    base::Error writeLocked(std::string_view p);
    void removeOldLocked();

    Options opts_;
    std::mutex mu_;
    int fd_ = -1;
    std::int64_t size_ = 0;
};

}  // namespace kelvane::platform
