#pragma once

#include <string>

#include "base/error.h"

namespace kelvane::platform {

/// The failure of a system call as "<op> <path>: <reason>" (reason lower-case, as the error texts of the
/// lower layers are); without a path "<op>: <reason>". The errno value is kept as the error's payload.
base::Error SysError(const std::string& op, const std::string& path, int errnum);

/// The typed payload of `SysError`, found with `base::As<SysErrorInfo>(err)`.
class SysErrorInfo : public base::ErrorBase {
  public:
    SysErrorInfo(std::string text, int errnum) : text_(std::move(text)), errno_(errnum) {}
    [[nodiscard]] std::string Text() const override { return text_; }
    [[nodiscard]] std::string TypeName() const override { return "*fs.PathError"; }
    [[nodiscard]] int Errno() const { return errno_; }

  private:
    std::string text_;
    int errno_;
};

}  // namespace kelvane::platform
