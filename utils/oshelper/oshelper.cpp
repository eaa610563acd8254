#include "utils/oshelper/oshelper.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kelvane::oshelper {

namespace {

std::string errnoText(int err) {
    std::string s = std::strerror(err);
    // The system texts start with a capital ("Permission denied"); ours are lower-case.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    }
    return s;
}

base::Error mkdirError(const std::string& path, int err) {
    return base::Error::New("mkdir " + path + ": " + errnoText(err));
}

bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Error mkdirAll(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? base::Error() : mkdirError(path, ENOTDIR);
    }
    // The parent, without trailing and repeated separators.
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') {
        --end;
    }
    std::size_t slash = path.rfind('/', end - 1);
    if (slash != std::string::npos && slash > 0) {
        std::size_t parentEnd = slash;
        while (parentEnd > 1 && path[parentEnd - 1] == '/') {
            --parentEnd;
        }
        if (base::Error err = mkdirAll(path.substr(0, parentEnd))) {
            return err;
        }
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        int err = errno;
        // Another task may have made it meanwhile.
        if (isDir(path)) {
            return {};
        }
        return mkdirError(path, err);
    }
    return {};
}

}  // namespace

bool PathExists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return true;
    }
    return errno != ENOENT;
}

base::Error MkdirAllIfNotExist(const std::string& path) {
    if (PathExists(path)) {
        return {};
    }
    return mkdirAll(path);
}

}  // namespace kelvane::oshelper
