#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace kelvane::base {

// Text forms of `Time`. The default text (Go's time.Time.String, "2006-01-02 15:04:05.999999999 -0700 MST")
// is `Time::String()`.

/// RFC 3339 with whole seconds, in the time's own offset: "2006-01-02T15:04:05Z" or "...T15:04:05+01:00".
/// An offset is written in whole minutes.
std::string FormatRFC3339(const Time& t);

/// RFC 3339 with as many fraction digits as needed (none for whole seconds): "2006-01-02T15:04:05.5Z".
std::string FormatRFC3339Nano(const Time& t);

/// Reads RFC 3339 text: "T" (or "t") between date and time, optional fraction of any length (precision is cut
/// at nanoseconds), "Z"/"z" or "+hh:mm"/"-hh:mm". The result keeps the offset that was read ("-00:00" reads as
/// UTC). 0001-01-01T00:00:00Z, the zero time, gives the zero `Time`; other instants outside 1678-2262 cannot be
/// held and fail. Errors read `parsing time "TEXT": REASON`.
Result<Time> ParseRFC3339(std::string_view text);

/// The HTTP date of RFC 9110 (IMF-fixdate), always in UTC: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(const Time& t);

/// Reads an HTTP date in any of the three forms RFC 9110 obliges a recipient to accept: IMF-fixdate,
/// RFC 850 ("Monday, 02-Jan-06 15:04:05 GMT"; years 69-99 are 1969-1999, others 2000-2068) and asctime
/// ("Mon Jan  2 15:04:05 2006"). The result is in UTC. The weekday name is checked for spelling only.
Result<Time> ParseHTTPDate(std::string_view text);

}  // namespace kelvane::base
