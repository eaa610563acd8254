#include "base/ascii.h"

#include "base/sprintf.h"

namespace kelvane::base {

std::string ToLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = ToLowerAscii(c);
    }
    return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) {
        return false;
    }
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        if (EqualFold(haystack.substr(i, needle.size()), needle)) {
            return true;
        }
    }
    return false;
}

std::string LogText(std::string_view s, std::size_t max) {
    std::string out;
    std::string_view shown = s.substr(0, max);
    out.reserve(shown.size() + 32);
    for (unsigned char c : shown) {
        if (c < 0x20 || c == 0x7f) {
            out += Sprintf("\\x%02x", static_cast<int>(c));
        } else {
            out += static_cast<char>(c);
        }
    }
    if (s.size() > max) {
        out += Sprintf("... (%d bytes)", s.size());
    }
    return out;
}

}  // namespace kelvane::base
