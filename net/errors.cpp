#include "net/errors.h"

#include <cctype>
#include <cstring>

namespace kelvane::net {

const base::Error& ErrEOF = base::Error::Lasting("EOF");
const base::Error& ErrUnexpectedEOF = base::Error::Lasting("unexpected EOF");
const base::Error& ErrClosed = base::Error::Lasting("use of closed network connection");

std::string OpError::Text() const {
    std::string s = op_;
    if (!net_.empty()) {
        s += " " + net_;
    }
    if (!source_.empty()) {
        s += " " + source_;
    }
    if (!addr_.empty()) {
        s += source_.empty() ? " " : "->";
        s += addr_;
    }
    s += ": " + cause_.Text();
    return s;
}

std::string SyscallError::Text() const {
    char buf[256];
    // The GNU strerror_r returns a pointer that may or may not be buf.
    std::string text = strerror_r(errno_, buf, sizeof buf);
    // Lower-case the first letter, as the texts of the rest of the system read ("connection refused").
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return call_.empty() ? text : call_ + ": " + text;
}

bool IsTimeout(const base::Error& err) { return base::As<TimeoutError>(err) != nullptr; }
bool IsEOF(const base::Error& err) { return base::Is(err, ErrEOF); }
bool IsClosed(const base::Error& err) { return base::Is(err, ErrClosed); }

}  // namespace kelvane::net
