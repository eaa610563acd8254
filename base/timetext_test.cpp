#include "base/timetext.h"

#include <gtest/gtest.h>

namespace kelvane::base {
namespace {

constexpr int kHour = 3600;

TEST(TimeTextTest, FormatRFC3339) {
    const struct {
        Time t;
        std::string seconds, nano;
    } cases[] = {
        {Time::Date(2006, 1, 2, 15, 4, 5), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
        {Time::Date(2006, 1, 2, 15, 4, 5, 500000000), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.5Z"},
        {Time::Date(2006, 1, 2, 15, 4, 5, 120, -7 * kHour), "2006-01-02T15:04:05-07:00",
         "2006-01-02T15:04:05.00000012-07:00"},
        {Time::Date(2024, 2, 29, 23, 59, 59, 999999999, 5 * kHour + 1800), "2024-02-29T23:59:59+05:30",
         "2024-02-29T23:59:59.999999999+05:30"},
        {Time::Unix(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
        {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatRFC3339(c.t), c.seconds);
        EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    }
}

TEST(TimeTextTest, ParseRFC3339) {
    const struct {
        std::string text;
        std::int64_t unixNano;
        int offset;
        std::string back;  // FormatRFC3339Nano of the result
    } cases[] = {
        {"2006-01-02T15:04:05Z", 1136214245000000000, 0, "2006-01-02T15:04:05Z"},
        {"2006-01-02t15:04:05z", 1136214245000000000, 0, "2006-01-02T15:04:05Z"},
        {"2006-01-02T08:04:05.5-07:00", 1136214245500000000, -7 * kHour, "2006-01-02T08:04:05.5-07:00"},
        {"2006-01-02T15:04:05.123456789123+00:00", 1136214245123456789, 0, "2006-01-02T15:04:05.123456789Z"},
        {"2006-01-02T15:04:05-00:00", 1136214245000000000, 0, "2006-01-02T15:04:05Z"},
        {"2000-02-29T00:00:00+23:59", 951696060000000000, 23 * kHour + 59 * 60, "2000-02-29T00:00:00+23:59"},
        {"1970-01-01T00:00:00.000000001Z", 1, 0, "1970-01-01T00:00:00.000000001Z"},
    };
    for (const auto& c : cases) {
        auto t = ParseRFC3339(c.text);
        ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Text();
        EXPECT_EQ(t->UnixNano(), c.unixNano) << c.text;
        EXPECT_EQ(t->Offset(), c.offset) << c.text;
        EXPECT_EQ(FormatRFC3339Nano(*t), c.back);
    }

    auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
    ASSERT_TRUE(zero.ok());
    EXPECT_TRUE(zero->IsZero());
}

TEST(TimeTextTest, ParseRFC3339Errors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "bad year"},
        {"2006-1-02T15:04:05Z", "bad month"},
        {"2006-01-02 15:04:05Z", "missing \"T\" between date and time"},
        {"2006-01-02T15:04Z", "bad time of day"},
        {"2006-01-02T15:04:05", "missing zone offset"},
        {"2006-01-02T15:04:05.Z", "missing digits after the decimal point"},
        {"2006-01-02T15:04:05+0700", "bad zone offset"},
        {"2006-01-02T15:04:05+24:00", "zone offset out of range"},
        {"2006-01-02T15:04:05Z ", "extra text \" \""},
        {"2006-13-02T15:04:05Z", "month out of range"},
        {"2006-02-29T15:04:05Z", "day out of range"},
        {"2006-04-31T15:04:05Z", "day out of range"},
        {"2006-01-02T24:00:00Z", "hour out of range"},
        {"2006-01-02T23:60:00Z", "minute out of range"},
        {"2016-12-31T23:59:60Z", "second out of range"},
        {"9999-12-31T23:59:59Z", "time outside of the range 1678-2262"},
        {"0001-01-01T00:00:01Z", "time outside of the range 1678-2262"},
    };
    for (const auto& [text, reason] : cases) {
        auto t = ParseRFC3339(text);
        ASSERT_FALSE(t.ok()) << text;
        EXPECT_EQ(t.error().Text(), std::string("parsing time \"").append(text).append("\": ").append(reason));
    }
}

TEST(TimeTextTest, HTTPDate) {
    const Time t = Time::Date(1994, 11, 6, 8, 49, 37);
    EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
    // Always written in UTC, whatever the offset of the time.
    EXPECT_EQ(FormatHTTPDate(t.In(2 * kHour)), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(FormatHTTPDate(Time::Date(2006, 1, 2, 23, 4, 5, 0, -7 * kHour)), "Tue, 03 Jan 2006 06:04:05 GMT");

    for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"}) {
        auto r = ParseHTTPDate(form);
        ASSERT_TRUE(r.ok()) << form << ": " << r.error().Text();
        EXPECT_EQ(r->UnixNano(), t.UnixNano()) << form;
        EXPECT_EQ(r->Offset(), 0);
    }
    EXPECT_EQ(ParseHTTPDate("Thursday, 01-Jan-37 00:00:00 GMT")->Fields().year, 2037);

    for (const char* bad :
         {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 31 Nov 1994 08:49:37 GMT",
          "Sun, 06 Nov 1994 08:49:37 GMT x", "Xyz, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"}) {
        auto r = ParseHTTPDate(bad);
        EXPECT_FALSE(r.ok()) << bad;
        if (!r.ok()) {
            EXPECT_EQ(r.error().Text().rfind("parsing time ", 0), 0u) << r.error().Text();
        }
    }
}

TEST(TimeTextTest, DefaultTextOfExpiryLogLine) {
    // The expiry log line prints validity ends with the default text.
    EXPECT_EQ(ParseRFC3339("2024-05-01T12:00:00Z")->String(), "2024-05-01 12:00:00 +0000 UTC");
    EXPECT_EQ(ParseRFC3339("2024-05-01T12:00:00.25Z")->String(), "2024-05-01 12:00:00.25 +0000 UTC");
    // A zone read from text has no name; its offset stands in for the abbreviation.
    EXPECT_EQ(ParseRFC3339("2024-05-01T12:00:00.000000001-03:30")->String(),
              "2024-05-01 12:00:00.000000001 -0330 -0330");
}

}  // namespace
}  // namespace kelvane::base
