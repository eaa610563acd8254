#include "internal/mqttconnector/text.h"

#include "base/sprintf.h"

namespace kelvane::mqttconnector {

std::string logText(std::string_view s, std::size_t max) {
    std::string out;
    std::string_view shown = s.substr(0, max);
    out.reserve(shown.size() + 32);
    for (unsigned char c : shown) {
        if (c < 0x20 || c == 0x7f) {
            out += base::Sprintf("\\x%02x", static_cast<int>(c));
        } else {
            out += static_cast<char>(c);
        }
    }
    if (s.size() > max) {
        out += base::Sprintf("... (%d bytes)", s.size());
    }
    return out;
}

bool isTopicToken(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f || c == '/' || c == '+' || c == '#' || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

}  // namespace kelvane::mqttconnector
