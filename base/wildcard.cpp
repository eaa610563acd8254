#include "base/wildcard.h"

#include "base/utf8.h"

namespace kelvane::base {

std::string ReduceStars(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    for (char c : pattern) {
        if (c == '*' && !out.empty() && out.back() == '*') {
            continue;
        }
        out += c;
    }
    return out;
}

namespace {

// The length of the character at text[i]: a UTF-8 sequence, or one byte that is not valid UTF-8.
std::size_t charLen(std::string_view text, std::size_t i) {
    char32_t r = 0;
    std::size_t n = DecodeUtf8(text, i, r);
    return n == 0 ? 1 : n;
}

}  // namespace

Wildcard::Wildcard(std::string_view pattern) : pattern_(ReduceStars(pattern)) {}

bool Wildcard::Match(std::string_view text) const {
    // Greedy matching with one back-track point (the last star): enough for "*" and "?" and never exponential.
    const std::string& p = pattern_;
    std::size_t pi = 0;
    std::size_t ti = 0;
    std::size_t star = std::string::npos;
    std::size_t mark = 0;
    while (ti < text.size()) {
        if (pi < p.size() && p[pi] == '?') {
            ++pi;
            ti += charLen(text, ti);
        } else if (pi < p.size() && p[pi] != '*' && p[pi] == text[ti]) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (star != std::string::npos) {
            // The star takes one more character, so that "?" never starts inside one.
            pi = star + 1;
            mark += charLen(text, mark);
            ti = mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') {
        ++pi;
    }
    return pi == p.size();
}

}  // namespace kelvane::base
