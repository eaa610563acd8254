#include "base/wildcard.h"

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

Wildcard::Wildcard(std::string_view pattern) : pattern_(ReduceStars(pattern)) {}

bool Wildcard::Match(std::string_view text) const {
    // Greedy matching with one back-track point (the last star): enough for "*" and "?" and never exponential.
    const std::string& p = pattern_;
    std::size_t pi = 0;
    std::size_t ti = 0;
    std::size_t star = std::string::npos;
    std::size_t mark = 0;
    while (ti < text.size()) {
        if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && p[pi] == text[ti]))) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (star != std::string::npos) {
            pi = star + 1;
            ti = ++mark;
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
