#include "internal/mqttconnector/text.h"

#include "base/ascii.h"

namespace kelvane::mqttconnector {

std::string logText(std::string_view s, std::size_t max) { return base::LogText(s, max); }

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
