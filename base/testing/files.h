#pragma once

#include <filesystem>
#include <string>

namespace kelvane::testing {

/// A fresh private directory "<temp>/<prefix>-XXXXXX", made when constructed and removed with all it holds when
/// destroyed. `Path()` is empty when the directory could not be made.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "kelvane");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

/// The whole content of the file at path; empty when it is missing or cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace kelvane::testing
