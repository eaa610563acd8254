#include "net/http/grammar.h"

#include <array>
#include <cstdint>

#include "base/ascii.h"

namespace kelvane::http {

namespace {

enum : std::uint8_t { kToken = 1, kValue = 2, kTarget = 4 };

constexpr std::array<std::uint8_t, 256> makeClasses() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t k = 0;
        const bool control = c < 0x20 || c == 0x7f;
        if (!control || c == '\t') {
            k |= kValue;
        }
        if (!control && c != ' ' && c != '#') {
            k |= kTarget;
        }
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            k |= kToken;
        }
        t[static_cast<std::size_t>(c)] = k;
    }
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
        t[static_cast<unsigned char>(c)] |= kToken;
    }
    return t;
}

constexpr std::array<std::uint8_t, 256> kClasses = makeClasses();

bool all(std::string_view s, std::uint8_t cls) {
    for (unsigned char c : s) {
        if ((kClasses[c] & cls) == 0) {
            return false;
        }
    }
    return true;
}

// "%xy" at s[i] in either letter case.
bool escapeAt(std::string_view s, std::size_t i, std::string_view hex) {
    return i + 2 < s.size() && s[i] == '%' && s[i + 1] == hex[0] && base::ToLowerAscii(s[i + 2]) == hex[1];
}

}  // namespace

bool IsTokenChar(unsigned char c) { return (kClasses[c] & kToken) != 0; }

bool IsToken(std::string_view s) { return !s.empty() && all(s, kToken); }

bool ValidFieldValue(std::string_view s) { return all(s, kValue); }

bool ValidRequestTarget(std::string_view s) { return !s.empty() && all(s, kTarget); }

std::string_view TrimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool HasDotSegment(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::size_t dots = 0;  // dots in the segment so far
    bool onlyDots = true;  // the segment holds nothing else
    for (std::size_t i = 0; i <= target.size();) {
        std::size_t step = 1;
        bool separator = i == target.size() || target[i] == '/' || target[i] == '\\';
        bool dot = !separator && target[i] == '.';
        if (!separator && !dot && (escapeAt(target, i, "2f") || escapeAt(target, i, "5c"))) {
            separator = true;
            step = 3;
        } else if (!separator && !dot && escapeAt(target, i, "2e")) {
            dot = true;
            step = 3;
        }
        if (separator) {
            if (onlyDots && (dots == 1 || dots == 2)) {
                return true;
            }
            dots = 0;
            onlyDots = true;
        } else if (dot) {
            ++dots;
        } else {
            onlyDots = false;
        }
        i += step;
    }
    return false;
}

}  // namespace kelvane::http
