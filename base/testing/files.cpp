#include "base/testing/files.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace kelvane::testing {

TempDir::TempDir(const std::string& prefix) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        base = "/tmp";
    }
    std::string tmpl = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) {
        path_ = tmpl;
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;  // a test that failed half-way may leave what cannot be removed; never throw here
        std::filesystem::remove_all(path_, ec);
    }
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace kelvane::testing
