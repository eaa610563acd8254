#include "utils/time/time_iso8601.h"

#include <gtest/gtest.h>

namespace kelvane::time {
namespace {

TEST(TimeISO8601Test, MarshalJSONWholeSecondsAndZone) {
    const std::pair<base::Time, std::string> cases[] = {
        {base::Time::Date(2024, 5, 1, 12, 30, 45, 999000000), "\"2024-05-01T12:30:45Z\""},
        {base::Time::Date(2024, 5, 1, 12, 30, 45, 0, 2 * 3600), "\"2024-05-01T12:30:45+02:00\""},
        {base::Time::Date(2024, 5, 1, 12, 30, 45, 0, -(9 * 3600 + 30 * 60)), "\"2024-05-01T12:30:45-09:30\""},
        {base::Time(), "\"0001-01-01T00:00:00Z\""},
    };
    for (const auto& [t, want] : cases) {
        auto j = TimeISO8601(t).MarshalJSON();
        ASSERT_TRUE(j.ok()) << j.error().Text();
        EXPECT_EQ(*j, want);
    }
}

TEST(TimeISO8601Test, UnmarshalJSON) {
    TimeISO8601 t;
    ASSERT_FALSE(t.UnmarshalJSON("\"2024-05-01T12:30:45.123+02:00\""));
    EXPECT_EQ(t.Time().UnixNano(), base::Time::Date(2024, 5, 1, 10, 30, 45, 123000000).UnixNano());
    EXPECT_EQ(t.Time().Offset(), 7200);
    EXPECT_EQ(t.MarshalJSON().value_or(""), "\"2024-05-01T12:30:45+02:00\"");

    // null changes nothing; bad input fails and changes nothing.
    ASSERT_FALSE(t.UnmarshalJSON("null"));
    for (const char* bad : {"2024-05-01T12:30:45Z", "\"2024-05-01\"", "\"", "17"}) {
        EXPECT_TRUE(t.UnmarshalJSON(bad)) << bad;
    }
    EXPECT_EQ(t.String(), "2024-05-01T12:30:45+02:00");
    EXPECT_EQ(TimeISO8601().UnmarshalJSON("1").Text(), "Time.UnmarshalJSON: input is not a JSON string");

    TimeISO8601 zero;
    ASSERT_FALSE(zero.UnmarshalJSON("\"0001-01-01T00:00:00Z\""));
    EXPECT_TRUE(zero.IsZero());
    EXPECT_FALSE(t.IsZero());
}

}  // namespace
}  // namespace kelvane::time
