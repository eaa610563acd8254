#include "base/timetext.h"

#include <array>
#include <cstdint>

#include "base/civil.h"
#include "base/sprintf.h"

namespace kelvane::base {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kNanos = 1000000000;
// The zero time, 0001-01-01T00:00:00Z, in seconds since 1970.
constexpr std::int64_t kZeroUnix = -62135596800;
// Whole seconds that still fit in a signed 64-bit count of nanoseconds, with room for the fraction.
constexpr std::int64_t kMaxSeconds = 9223372035;

int daysIn(int month, int year) {
    static constexpr std::array<int, 12> kLen = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) {
        return 29;
    }
    return kLen[static_cast<std::size_t>(month - 1)];
}

std::string pad(std::int64_t v, int width) {
    std::string digits = std::to_string(v < 0 ? -v : v);
    if (static_cast<int>(digits.size()) < width) {
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    }
    return v < 0 ? "-" + digits : digits;
}

std::string rfc3339(const Time& t, bool nano) {
    Time::Civil c = t.Fields();
    std::string s = pad(c.year, 4) + "-" + pad(c.month, 2) + "-" + pad(c.day, 2) + "T" + pad(c.hour, 2) + ":" +
                    pad(c.minute, 2) + ":" + pad(c.second, 2);
    if (nano && c.nanosecond != 0) {
        std::string frac = pad(c.nanosecond, 9);
        while (frac.back() == '0') {
            frac.pop_back();
        }
        s += "." + frac;
    }
    int minutes = t.Offset() / 60;
    if (minutes == 0) {
        s += "Z";
    } else {
        s += minutes < 0 ? "-" : "+";
        if (minutes < 0) {
            minutes = -minutes;
        }
        s += pad(minutes / 60, 2) + ":" + pad(minutes % 60, 2);
    }
    return s;
}

/// A cursor over the text being read; each step reports whether it matched.
struct Reader {
    std::string_view s;
    std::size_t i = 0;

    [[nodiscard]] std::string_view rest() const { return s.substr(i); }
    [[nodiscard]] bool done() const { return i >= s.size(); }

    bool lit(std::string_view want) {
        if (s.substr(i, want.size()) != want) {
            return false;
        }
        i += want.size();
        return true;
    }
    bool oneOf(std::string_view chars) {
        if (done() || chars.find(s[i]) == std::string_view::npos) {
            return false;
        }
        ++i;
        return true;
    }
    /// Exactly `digits` decimal digits.
    bool num(int digits, int& out) {
        int v = 0;
        for (int k = 0; k < digits; ++k) {
            if (i + static_cast<std::size_t>(k) >= s.size()) {
                return false;
            }
            char c = s[i + static_cast<std::size_t>(k)];
            if (c < '0' || c > '9') {
                return false;
            }
            v = v * 10 + (c - '0');
        }
        i += static_cast<std::size_t>(digits);
        out = v;
        return true;
    }
    /// One of the names; gives its index.
    template <std::size_t N>
    bool name(const std::array<std::string_view, N>& names, int& out) {
        for (std::size_t k = 0; k < N; ++k) {
            if (lit(names[k])) {
                out = static_cast<int>(k);
                return true;
            }
        }
        return false;
    }
};

struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanosecond = 0, offset = 0;
};

Error parseError(std::string_view text, std::string_view reason) { return Errorf("parsing time %q: %s", text, reason); }

// The instant of the fields, with their ranges checked.
Result<Time> makeTime(std::string_view text, const Fields& f) {
    if (f.month < 1 || f.month > 12) {
        return parseError(text, "month out of range");
    }
    if (f.day < 1 || f.day > daysIn(f.month, f.year)) {
        return parseError(text, "day out of range");
    }
    if (f.hour > 23) {
        return parseError(text, "hour out of range");
    }
    if (f.minute > 59) {
        return parseError(text, "minute out of range");
    }
    if (f.second > 59) {
        return parseError(text, "second out of range");
    }
    std::int64_t secs = DaysFromCivil(f.year, f.month, f.day) * 86400 + std::int64_t{f.hour} * 3600 +
                        std::int64_t{f.minute} * 60 + f.second - f.offset;
    if (secs == kZeroUnix && f.nanosecond == 0) {
        return Time();
    }
    if (secs < -kMaxSeconds || secs > kMaxSeconds) {
        return parseError(text, "time outside of the range 1678-2262");
    }
    return Time(Time::Point(std::chrono::nanoseconds(secs * kNanos + f.nanosecond)), f.offset);
}

// hh:mm:ss
bool readClock(Reader& r, Fields& f) {
    return r.num(2, f.hour) && r.lit(":") && r.num(2, f.minute) && r.lit(":") && r.num(2, f.second);
}

Result<Time> parseIMF(std::string_view text) {
    Reader r{text};
    Fields f;
    int ignored = 0;
    if (!r.name(kDays, ignored) || !r.lit(", ") || !r.num(2, f.day) || !r.lit(" ") || !r.name(kMonths, f.month) ||
        !r.lit(" ") || !r.num(4, f.year) || !r.lit(" ") || !readClock(r, f) || !r.lit(" GMT")) {
        return parseError(text, "not an HTTP date");
    }
    if (!r.done()) {
        return parseError(text, Sprintf("extra text %q", r.rest()));
    }
    ++f.month;
    return makeTime(text, f);
}

Result<Time> parseRFC850(std::string_view text) {
    Reader r{text};
    Fields f;
    int ignored = 0;
    int yy = 0;
    if (!r.name(kLongDays, ignored) || !r.lit(", ") || !r.num(2, f.day) || !r.lit("-") || !r.name(kMonths, f.month) ||
        !r.lit("-") || !r.num(2, yy) || !r.lit(" ") || !readClock(r, f) || !r.lit(" GMT")) {
        return parseError(text, "not an HTTP date");
    }
    if (!r.done()) {
        return parseError(text, Sprintf("extra text %q", r.rest()));
    }
    f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
    ++f.month;
    return makeTime(text, f);
}

Result<Time> parseAsctime(std::string_view text) {
    Reader r{text};
    Fields f;
    int ignored = 0;
    if (!r.name(kDays, ignored) || !r.lit(" ") || !r.name(kMonths, f.month) || !r.lit(" ")) {
        return parseError(text, "not an HTTP date");
    }
    // The day is two digits or a blank and one digit.
    if (r.lit(" ")) {
        if (!r.num(1, f.day)) {
            return parseError(text, "not an HTTP date");
        }
    } else if (!r.num(2, f.day)) {
        return parseError(text, "not an HTTP date");
    }
    if (!r.lit(" ") || !readClock(r, f) || !r.lit(" ") || !r.num(4, f.year)) {
        return parseError(text, "not an HTTP date");
    }
    if (!r.done()) {
        return parseError(text, Sprintf("extra text %q", r.rest()));
    }
    ++f.month;
    return makeTime(text, f);
}

}  // namespace

std::string FormatRFC3339(const Time& t) { return rfc3339(t, false); }

std::string FormatRFC3339Nano(const Time& t) { return rfc3339(t, true); }

Result<Time> ParseRFC3339(std::string_view text) {
    Reader r{text};
    Fields f;
    if (!r.num(4, f.year)) {
        return parseError(text, "bad year");
    }
    if (!r.lit("-") || !r.num(2, f.month)) {
        return parseError(text, "bad month");
    }
    if (!r.lit("-") || !r.num(2, f.day)) {
        return parseError(text, "bad day");
    }
    if (!r.oneOf("Tt")) {
        return parseError(text, "missing \"T\" between date and time");
    }
    if (!readClock(r, f)) {
        return parseError(text, "bad time of day");
    }
    if (r.lit(".")) {
        int digits = 0;
        while (!r.done() && r.s[r.i] >= '0' && r.s[r.i] <= '9') {
            if (digits < 9) {
                f.nanosecond = f.nanosecond * 10 + (r.s[r.i] - '0');
            }
            ++digits;
            ++r.i;
        }
        if (digits == 0) {
            return parseError(text, "missing digits after the decimal point");
        }
        for (int k = digits; k < 9; ++k) {
            f.nanosecond *= 10;
        }
    }
    if (!r.oneOf("Zz")) {
        bool negative = r.lit("-");
        if (!negative && !r.lit("+")) {
            return parseError(text, "missing zone offset");
        }
        int hh = 0;
        int mm = 0;
        if (!r.num(2, hh) || !r.lit(":") || !r.num(2, mm)) {
            return parseError(text, "bad zone offset");
        }
        if (hh > 23 || mm > 59) {
            return parseError(text, "zone offset out of range");
        }
        f.offset = (hh * 3600 + mm * 60) * (negative ? -1 : 1);
    }
    if (!r.done()) {
        return parseError(text, Sprintf("extra text %q", r.rest()));
    }
    return makeTime(text, f);
}

std::string FormatHTTPDate(const Time& t) {
    Time::Civil c = t.UTC().Fields();
    return std::string(kDays[static_cast<std::size_t>(c.weekday % 7)]) + ", " + pad(c.day, 2) + " " +
           std::string(kMonths[static_cast<std::size_t>(c.month - 1)]) + " " + pad(c.year, 4) + " " + pad(c.hour, 2) +
           ":" + pad(c.minute, 2) + ":" + pad(c.second, 2) + " GMT";
}

Result<Time> ParseHTTPDate(std::string_view text) {
    if (text.size() > 3 && text[3] == ',') {
        return parseIMF(text);
    }
    if (text.find(',') != std::string_view::npos) {
        return parseRFC850(text);
    }
    return parseAsctime(text);
}

}  // namespace kelvane::base
