#pragma once

#include <string>
#include <string_view>

namespace kelvane::base {

/// A compiled wildcard pattern: "*" matches any run of characters (also none), "?" exactly one character
/// (one UTF-8 sequence; a byte that is not valid UTF-8 counts as one character), every other byte itself. Matching is
/// over the whole text.
class Wildcard {
  public:
    Wildcard() = default;
    /// Compiles pattern; runs of consecutive "*" are reduced to one, which `Pattern` then shows.
    explicit Wildcard(std::string_view pattern);

    /// The pattern text after reduction.
    [[nodiscard]] const std::string& Pattern() const { return pattern_; }
    /// True when the whole text matches. Linear in text size times pattern size at most; never recursive.
    [[nodiscard]] bool Match(std::string_view text) const;

    friend bool operator==(const Wildcard& a, const Wildcard& b) { return a.pattern_ == b.pattern_; }

  private:
    std::string pattern_;
};

/// Collapses every run of consecutive "*" into a single "*".
std::string ReduceStars(std::string_view pattern);

}  // namespace kelvane::base
