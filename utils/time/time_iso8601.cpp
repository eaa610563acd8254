#include "utils/time/time_iso8601.h"

#include "base/timetext.h"

namespace kelvane::time {

base::Result<std::string> TimeISO8601::MarshalJSON() const {
    std::int64_t year = t_.Fields().year;
    if (year < 0 || year > 9999) {
        return base::Error::New("Time.MarshalJSON: year outside of range [0,9999]");
    }
    return "\"" + base::FormatRFC3339(t_) + "\"";
}

base::Error TimeISO8601::UnmarshalJSON(std::string_view json) {
    if (json == "null") {
        return {};
    }
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') {
        return base::Error::New("Time.UnmarshalJSON: input is not a JSON string");
    }
    auto parsed = base::ParseRFC3339(json.substr(1, json.size() - 2));
    if (!parsed) {
        return parsed.error();
    }
    t_ = *parsed;
    return {};
}

std::string TimeISO8601::String() const { return base::FormatRFC3339(t_); }

}  // namespace kelvane::time
