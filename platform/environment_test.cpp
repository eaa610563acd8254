#include "platform/environment.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/testing/test_env.h"

namespace kelvane::platform {
namespace {

using testing::FakeEnv;

TEST(EnvironmentTest, AppDataOrder) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{{"APPDATA", "/a"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/a"},
        {{{"APPDATA", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h/"}}, "/h/.local/share"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share"},
        {{{"HOME", "/"}}, "/.local/share"},
    };
    for (const auto& c : cases) {
        auto dir = AppDataDir(FakeEnv(c.env));
        ASSERT_TRUE(dir) << dir.error().Text();
        EXPECT_EQ(*dir, c.want);
    }
    EXPECT_FALSE(AppDataDir(FakeEnv({{"HOME", ""}})));
}

TEST(EnvironmentTest, Expansion) {
    auto env = FakeEnv({{"APPDATA", "/roam"}, {"USER", "kel"}});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%AppData%\\x", "/roam\\x"},
        {"%APPDATA%/%appdata%", "/roam//roam"},
        {"%USER%-%NOPE%-%", "kel-%NOPE%-%"},
        {"no refs", "no refs"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) {
        auto out = ExpandEnvironmentStrings(in, env);
        ASSERT_TRUE(out) << in;
        EXPECT_EQ(*out, want) << in;
    }
    auto failed = ExpandEnvironmentStrings("%AppData%", FakeEnv({}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text().rfind("expand %AppData%: no application data folder", 0), 0u)
        << failed.error().Text();
    // Without a reference to it, a missing application-data folder does not matter.
    EXPECT_TRUE(ExpandEnvironmentStrings("%USER%", FakeEnv({{"USER", "u"}})));
}

}  // namespace
}  // namespace kelvane::platform
