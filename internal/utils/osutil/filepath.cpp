#include "internal/utils/osutil/filepath.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/sprintf.h"

namespace kelvane::osutil {

std::string CleanPath(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    const bool rooted = path[0] == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) {
            j = path.size();
        }
        std::string_view elem = path.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".") {
            continue;
        }
        if (elem == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(elem);
            }
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) {
            out += '/';
        }
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
    std::string joined;
    bool any = false;
    for (auto e : elems) {
        if (e.empty()) {
            continue;
        }
        if (any) {
            joined += '/';
        }
        joined += e;
        any = true;
    }
    return any ? CleanPath(joined) : std::string();
}

std::string DirName(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return CleanPath("");
    }
    return CleanPath(path.substr(0, slash + 1));
}

base::Result<std::string> Executable() {
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
        return base::Errorf("readlink /proc/self/exe: %s", std::strerror(errno));
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::string TempDir() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') {
        return "/tmp";
    }
    return dir;
}

}  // namespace kelvane::osutil
