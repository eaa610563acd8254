#include "platform/fallback_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace kelvane::platform {
namespace {

TEST(FallbackLogTest, TextsGetADatePrefixAndOneLineBreak) {
    std::vector<std::string> got;
    FallbackLogger log;
    log.SetOutput([&](std::string_view t) { got.emplace_back(t); });
    log.Printf("Failed to determine if we are running in service: %v", base::Error::New("no bus"));
    log.Print("ends with a break\n");
    log.Print("a", 1, 2);
    ASSERT_EQ(got.size(), 3U);
    std::regex prefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    std::vector<std::string> texts = {"Failed to determine if we are running in service: no bus\n",
                                      "ends with a break\n", "a1 2\n"};
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_GT(got[i].size(), 20U);
        EXPECT_TRUE(std::regex_match(got[i].substr(0, 20), prefix)) << got[i];
        EXPECT_EQ(got[i].substr(20), texts[i]);
    }
}

TEST(FallbackLogTest, WritesToStandardErrorUntilRedirected) {
    FallbackLogger log;
    ::testing::internal::CaptureStderr();
    log.Print("to stderr");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(20), "to stderr\n");
}

TEST(FallbackLogDeathTest, FatalEndsWithStatusOne) {
    EXPECT_EXIT(FallbackLog().Fatalf("Unable to set log target %s", "UNKNOWN"), ::testing::ExitedWithCode(1),
                "Unable to set log target UNKNOWN");
}

}  // namespace
}  // namespace kelvane::platform
