#include "base/time.h"

#include <ctime>

#include "base/civil.h"
#include "base/sprintf.h"

namespace kelvane::base {

namespace {

constexpr std::int64_t kNanos = 1000000000;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

}  // namespace

Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
    return Time(Point(std::chrono::nanoseconds(sec * kNanos + nsec)));
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec, int offsetSeconds) {
    std::int64_t days = DaysFromCivil(year, month, day);
    std::int64_t secs = days * 86400 + std::int64_t{hour} * 3600 + std::int64_t{min} * 60 + sec - offsetSeconds;
    // Years before 1678 do not fit in nanoseconds since 1970; such times are clamped by the caller's checks.
    return Time(Point(std::chrono::nanoseconds(secs * kNanos + nsec)), offsetSeconds);
}

Time::Point Time::point() const {
    if (zero_) {
        // 0001-01-01T00:00:00Z lies outside the nanosecond range; the minimum representable point stands for it.
        return Point::min();
    }
    return point_;
}

std::int64_t Time::UnixSeconds() const {
    if (zero_) {
        return -62135596800;
    }
    return floorDiv(point_.time_since_epoch().count(), kNanos);
}

std::int64_t Time::UnixNano() const {
    return zero_ ? Point::min().time_since_epoch().count() : point_.time_since_epoch().count();
}

Time Time::Local() const {
    if (zero_) {
        return *this;
    }
    std::time_t t = static_cast<std::time_t>(UnixSeconds());
    std::tm tm{};
    localtime_r(&t, &tm);
    return Time(point_, static_cast<int>(tm.tm_gmtoff));
}

Time Time::Truncate(std::chrono::nanoseconds d) const {
    if (zero_ || d.count() <= 0) {
        return *this;
    }
    std::int64_t n = point_.time_since_epoch().count();
    n = floorDiv(n, d.count()) * d.count();
    return Time(Point(std::chrono::nanoseconds(n)), offset_);
}

Time::Civil Time::Fields() const {
    Civil c{};
    if (zero_) {
        c.year = 1;
        c.month = 1;
        c.day = 1;
        c.weekday = 1;  // Monday
        c.yearday = 1;
        return c;
    }
    std::int64_t local = point_.time_since_epoch().count() + static_cast<std::int64_t>(offset_) * kNanos;
    std::int64_t secs = floorDiv(local, kNanos);
    c.nanosecond = static_cast<int>(local - secs * kNanos);
    std::int64_t days = floorDiv(secs, 86400);
    auto rem = static_cast<int>(secs - days * 86400);
    c.hour = rem / 3600;
    c.minute = rem % 3600 / 60;
    c.second = rem % 60;
    CivilFromDays(days, c.year, c.month, c.day);
    c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
    c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
    return c;
}

std::string Time::String() const {
    Civil c = Fields();
    std::string s = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    if (c.nanosecond != 0) {
        std::string frac = Sprintf("%09d", c.nanosecond);
        while (!frac.empty() && frac.back() == '0') {
            frac.pop_back();
        }
        s += "." + frac;
    }
    int off = offset_;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) {
        off = -off;
    }
    s += Sprintf(" %c%02d%02d", sign, off / 3600, off % 3600 / 60);
    if (offset_ == 0) {
        s += " UTC";
    } else {
        // Without zone names the abbreviation is the offset, as for zones that have none.
        s += Sprintf(" %c%02d%02d", sign, off / 3600, off % 3600 / 60);
    }
    return s;
}

}  // namespace kelvane::base
