#include "platform/sys_error.h"

#include <cctype>
#include <cstring>

namespace kelvane::platform {

base::Error SysError(const std::string& op, const std::string& path, int errnum) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not live in buf.
    std::string reason = strerror_r(errnum, buf, sizeof(buf));
    if (!reason.empty()) {
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    }
    std::string text = op;
    if (!path.empty()) {
        text += " " + path;
    }
    text += ": " + reason;
    return base::Error::Make<SysErrorInfo>(std::move(text), errnum);
}

}  // namespace kelvane::platform
