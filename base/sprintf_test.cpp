#include "base/sprintf.h"

#include "base/result.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>
#include <vector>

namespace kelvane::base {
namespace {

struct Stringy {
    std::string String() const { return "stringy"; }
};

TEST(Sprintf, Verbs) {
    struct Case {
        std::string got, want;
    };
    const Error plain = Error::New("boom");
    std::vector<Case> cases = {
        {Sprintf("%s|%d|%v|%t", "a", 42, -7, true), "a|42|-7|true"},
        {Sprintf("%q", "he said \"hi\"\n\x01"), R"("he said \"hi\"\n\x01")"},
        {Sprintf("%q", std::string("\xff\xfeok")), R"("\xff\xfeok")"},
        {Sprintf("%q", "żółw"), "\"żółw\""},
        {Sprintf("%x %X %x", 255, 255, std::string("AZ")), "ff FF 415a"},
        {Sprintf("%.0f %.2f %.2f", 2.5, 3.14159, -0.005), "2 3.14 -0.01"},
        {Sprintf("%v %v %v %v", 1.5, 1e6, 123456.0, 0.0001), "1.5 1e+06 123456 0.0001"},
        {Sprintf("%v", 0.00001), "1e-05"},
        {Sprintf("%T %T %T %T", "s", 1, true, 2.5), "string int bool float64"},
        {Sprintf("%T", plain), "*errors.errorString"},
        {Sprintf("100%%"), "100%"},
        {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
        {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
        {Sprintf("%q", std::vector<std::string>{"a", "b"}), R"(["a" "b"])"},
        {Sprintf("%v", std::vector<int>{}), "[]"},
        {Sprintf("%v", std::unordered_map<std::string, int>{{"b", 2}, {"a", 1}, {"c", 3}}), "map[a:1 b:2 c:3]"},
        {Sprintf("%v", std::map<int, std::string>{{10, "x"}, {9, "y"}}), "map[9:y 10:x]"},
        {Sprintf("%v %s", nullptr, Error()), "<nil> <nil>"},
        {Sprintf("%v|%s", plain, plain), "boom|boom"},
        {Sprintf("%v", Stringy{}), "stringy"},
        {Sprintf("%v %v %v", std::chrono::seconds(90), std::chrono::milliseconds(1500), std::chrono::hours(1)),
         "1m30s 1.5s 1h0m0s"},
        {Sprintf("%v %v %v", std::chrono::nanoseconds(0), std::chrono::microseconds(2), std::chrono::nanoseconds(1500)),
         "0s 2µs 1.5µs"},
        {Sprintf("%v", Time::Date(2024, 3, 5, 7, 8, 9, 0, 0)), "2024-03-05 07:08:09 +0000 UTC"},
        {Sprintf("%v", Time::Date(2024, 3, 5, 7, 8, 9, 120000000, 3600)), "2024-03-05 07:08:09.12 +0100 +0100"},
        {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, -42, 3), "   42|42   |-0042|+3"},
        {Sprintf("%02x%02X", 10, 11), "0a0B"},
        {Sprintf("%8s|%-4s|%.2s", "ab", "c", "xyz"), "      ab|c   |xy"},
        {Sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)"},
        {Sprintf("%d", "x"), "%!d(string=x)"},
        {Sprintf("a", 1), "a%!(EXTRA int=1)"},
        {Sprintf("%d", std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
        {Sprintf("%d", std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
        {Sprintf("%c%c", 'h', 0x263A), "h☺"},
        {Sprintf("%v", std::optional<int>()), "<nil>"},
        {Sprintf("%t", false), "false"},
        {Sprintf("%"), "%!(NOVERB)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(Sprint, BlankOnlyBetweenNonTexts) {
    EXPECT_EQ(Sprint("count", 3), "count3");
    EXPECT_EQ(Sprint(1, 2), "1 2");
    EXPECT_EQ(Sprint("a", "b"), "ab");
    EXPECT_EQ(Sprint(1, "a", 2, 3.5, true), "1a2 3.5 true");
    EXPECT_EQ(Sprint(Error::New("x"), 5), "x 5");
}

TEST(Errorf, WrapKeepsCause) {
    struct Typed : ErrorBase {
        std::string Text() const override { return "typed"; }
    };
    Error sentinel = Error::New("connection does not exist");
    Error typed = Error::Make<Typed>();
    Error wrapped = Errorf("jwt auth: %w", Errorf("fetch: %w", typed));
    EXPECT_EQ(wrapped.Text(), "jwt auth: fetch: typed");
    EXPECT_NE(As<Typed>(wrapped), nullptr);
    EXPECT_TRUE(Is(Errorf("a: %w", sentinel), sentinel));
    EXPECT_FALSE(Is(Errorf("a: %v", sentinel), sentinel));
    EXPECT_FALSE(Is(Errorf("a: %w", Error::New("connection does not exist")), sentinel));
    EXPECT_EQ(Errorf("a: %w", sentinel).Cause(), sentinel);
    EXPECT_EQ(Sprintf("%w", sentinel), "%!w(*errors.errorString=connection does not exist)");
}

TEST(Result, ValueOrError) {
    Result<int> ok = 5;
    Result<int> bad = Error::New("bad");
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 5);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Text(), "bad");
    EXPECT_EQ(bad.value_or(7), 7);
    EXPECT_DEATH({ (void)bad.value(); }, "value of a failed result");
}

}  // namespace
}  // namespace kelvane::base
