#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::base {

/// Durations are nanoseconds, as the message texts print them.
using Duration = std::chrono::nanoseconds;

/// A point in time with nanosecond precision and the zone offset it was read or made with.
/// The zero value is 0001-01-01T00:00:00Z, as the JSON forms expect.
class Time {
  public:
    using Clock = std::chrono::system_clock;
    using Point = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

    Time() = default;
    explicit Time(Point p, int offsetSeconds = 0) : point_(p), offset_(offsetSeconds), zero_(false) {}

    static Time Now() { return Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now())); }
    /// Seconds and nanoseconds since 1970-01-01T00:00:00Z.
    static Time Unix(std::int64_t sec, std::int64_t nsec = 0);
    /// A civil date and time in the given offset (seconds east of UTC).
    static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec = 0, int offsetSeconds = 0);

    [[nodiscard]] bool IsZero() const { return zero_; }
    /// For the zero time this is the point of 0001-01-01T00:00:00Z.
    [[nodiscard]] Point point() const;
    [[nodiscard]] int Offset() const { return offset_; }
    [[nodiscard]] std::int64_t UnixSeconds() const;
    [[nodiscard]] std::int64_t UnixNano() const;
    [[nodiscard]] Time UTC() const { return zero_ ? Time() : Time(point_, 0); }
    /// The same instant shown in the machine's local zone.
    [[nodiscard]] Time Local() const;
    [[nodiscard]] Time In(int offsetSeconds) const { return Time(point(), offsetSeconds); }
    [[nodiscard]] Time Add(std::chrono::nanoseconds d) const { return Time(point() + d, offset_); }
    [[nodiscard]] Time Truncate(std::chrono::nanoseconds d) const;
    [[nodiscard]] std::chrono::nanoseconds Sub(const Time& other) const { return point() - other.point(); }
    [[nodiscard]] bool Before(const Time& o) const { return point() < o.point(); }
    [[nodiscard]] bool After(const Time& o) const { return point() > o.point(); }
    [[nodiscard]] bool Equal(const Time& o) const { return point() == o.point(); }

    /// Civil fields in the time's own offset.
    struct Civil {
        std::int64_t year;
        int month, day, hour, minute, second, nanosecond, weekday, yearday;
    };
    [[nodiscard]] Civil Fields() const;

    /// Go's default text: "2006-01-02 15:04:05.999999999 -0700 MST" ("+0000 UTC" for UTC).
    [[nodiscard]] std::string String() const;

    friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
    friend bool operator<(const Time& a, const Time& b) { return a.Before(b); }

  private:
    Point point_{};
    int offset_ = 0;
    bool zero_ = true;
};

}  // namespace kelvane::base
