#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace kelvane::time {

/// A point in time whose JSON form is a quoted RFC 3339 text with whole seconds and the zone as "Z" or a
/// signed "hh:mm" offset ("2024-05-01T12:00:00+02:00"). A value type: copies are independent.
class TimeISO8601 {
  public:
    TimeISO8601() = default;
    explicit TimeISO8601(base::Time t) : t_(t) {}

    [[nodiscard]] const base::Time& Time() const { return t_; }
    /// True for the zero time (0001-01-01T00:00:00Z).
    [[nodiscard]] bool IsZero() const { return t_.IsZero(); }

    /// The JSON text, quotes included. Fails with "Time.MarshalJSON: year outside of range [0,9999]".
    [[nodiscard]] base::Result<std::string> MarshalJSON() const;
    /// Reads a JSON text holding any RFC 3339 text (fractions allowed). JSON null leaves the value unchanged;
    /// anything else that is not a quoted RFC 3339 text fails and leaves it unchanged.
    base::Error UnmarshalJSON(std::string_view json);

    /// The RFC 3339 text without quotes (no range check).
    [[nodiscard]] std::string String() const;

    friend bool operator==(const TimeISO8601& a, const TimeISO8601& b) { return a.t_ == b.t_; }

  private:
    base::Time t_;
};

}  // namespace kelvane::time
