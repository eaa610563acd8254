#include "platform/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/fd_write.h"
#include "platform/sys_error.h"

namespace kelvane::platform {

namespace {

constexpr std::string_view kTimeLayout = "2006-01-02T15-04-05.000";

struct pathParts {
    std::string dir;   // "." when the path has no folder
    std::string stem;  // file name without extension
    std::string ext;   // from the last '.' of the file name, or empty
};

pathParts splitPath(const std::string& path) {
    pathParts p;
    std::string name = path;
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        p.dir = ".";
    } else {
        p.dir = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    auto dot = name.rfind('.');
    if (dot == std::string::npos) {
        p.stem = name;
    } else {
        p.stem = name.substr(0, dot);
        p.ext = name.substr(dot);
    }
    return p;
}

std::string timeText(const base::Time& t) {
    auto c = t.UTC().Fields();
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d-%02d-%02d.%03d", static_cast<int>(c.year), c.month, c.day,
                  c.hour, c.minute, c.second, c.nanosecond / 1000000);
    return buf;
}

std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

bool isTimeText(std::string_view s) {
    if (s.size() != kTimeLayout.size()) {
        return false;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool digit = kTimeLayout[i] >= '0' && kTimeLayout[i] <= '9';
        if (digit ? !(s[i] >= '0' && s[i] <= '9') : s[i] != kTimeLayout[i]) {
            return false;
        }
    }
    return true;
}

base::Error mkdirAll(const std::string& dir) {
    if (dir.empty() || dir == "." || dir == "/") {
        return {};
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return {};
        }
        return SysError("mkdir", dir, ENOTDIR);
    }
    auto slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto err = mkdirAll(dir.substr(0, slash))) {
            return err;
        }
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return SysError("mkdir", dir, errno);
    }
    return {};
}

}  // namespace

RotatingFile::RotatingFile(Options opts) : opts_(std::move(opts)) {
    if (!opts_.now) {
        opts_.now = [] { return base::Time::Now(); };
    }
}

RotatingFile::~RotatingFile() { (void)Close(); }

std::string RotatingFile::BackupName(const base::Time& t) const {
    pathParts p = splitPath(opts_.path);
    std::string name = p.stem + "-" + timeText(t) + p.ext;
    return opts_.path.find('/') == std::string::npos ? name : join(p.dir, name);
}

base::Error RotatingFile::Open() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
        return {};
    }
    return openLocked();
}

base::Error RotatingFile::openLocked() {
    if (auto err = mkdirAll(splitPath(opts_.path).dir)) {
        return err;
    }
    int fd = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        return SysError("open", opts_.path, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return SysError("stat", opts_.path, e);
    }
    fd_ = fd;
    size_ = st.st_size;
    return {};
}

base::Error RotatingFile::Write(std::string_view p) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) {
        if (auto err = openLocked()) {
            return err;
        }
    }
    // Rotation happens only between lines: the lines that still fit go into the current file, the rest into
    // the next. A line longer than the maximum goes whole into a fresh file.
    while (!p.empty()) {
        std::int64_t room = opts_.maxSizeBytes - size_;
        if (static_cast<std::int64_t>(p.size()) <= room) {
            return writeLocked(p);
        }
        std::size_t cut = room > 0 ? p.rfind('\n', static_cast<std::size_t>(room - 1)) : std::string_view::npos;
        if (cut == std::string_view::npos && size_ == 0) {
            cut = p.find('\n');
            if (cut == std::string_view::npos) {
                return writeLocked(p);
            }
        }
        if (cut != std::string_view::npos) {
            if (auto err = writeLocked(p.substr(0, cut + 1))) {
                return err;
            }
            p.remove_prefix(cut + 1);
            if (p.empty()) {
                return {};
            }
        }
        if (auto err = rotateLocked()) {
            return err;
        }
    }
    return {};
}

base::Error RotatingFile::writeLocked(std::string_view p) {
    std::size_t written = 0;
    int e = WriteAllFd(fd_, p, &written);
    size_ += static_cast<std::int64_t>(written);
    if (e != 0) {
        return SysError("write", opts_.path, e);
    }
    return {};
}

base::Error RotatingFile::rotateLocked() {
    ::close(fd_);
    fd_ = -1;
    // Two rotations within one millisecond would share a name; move on to the next free millisecond.
    base::Time t = opts_.now();
    std::string backup = BackupName(t);
    for (int i = 0; i < 1000 && ::access(backup.c_str(), F_OK) == 0; ++i) {
        t = t.Add(std::chrono::milliseconds(1));
        backup = BackupName(t);
    }
    if (::rename(opts_.path.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        // Keep logging into the old file rather than losing lines.
        (void)openLocked();
        return SysError("rename", opts_.path, e);
    }
    int fd = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
        return SysError("open", opts_.path, errno);
    }
    fd_ = fd;
    size_ = 0;
    removeOldLocked();
    return {};
}

void RotatingFile::removeOldLocked() {
    pathParts p = splitPath(opts_.path);
    DIR* d = ::opendir(p.dir.c_str());
    if (d == nullptr) {
        return;
    }
    std::string prefix = p.stem + "-";
    std::vector<std::string> stamps;  // the time texts of the old files
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() <= prefix.size() + p.ext.size() || name.substr(0, prefix.size()) != prefix ||
            name.substr(name.size() - p.ext.size()) != p.ext) {
            continue;
        }
        std::string_view stamp = name.substr(prefix.size(), name.size() - prefix.size() - p.ext.size());
        if (isTimeText(stamp)) {
            stamps.emplace_back(stamp);
        }
    }
    ::closedir(d);
    // The fixed-width time text sorts like the time itself: newest first.
    std::sort(stamps.begin(), stamps.end(), std::greater<>());
    std::size_t keep = opts_.maxBackups > 0 ? static_cast<std::size_t>(opts_.maxBackups) : 0;
    for (std::size_t i = keep; i < stamps.size(); ++i) {
        std::string old = join(p.dir, prefix + stamps[i] + p.ext);
        ::unlink(old.c_str());
    }
}

base::Error RotatingFile::Close() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) {
        return {};
    }
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
        return SysError("close", opts_.path, errno);
    }
    return {};
}

}  // namespace kelvane::platform
