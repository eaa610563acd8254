#include "cmd/Halvorn/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace kelvane::buildinfo {
namespace {

TEST(BuildInfoTest, EveryStringIsSet) {
    for (std::string_view v : {Version, Branch, Commit, BuildAgent, BuildTime}) {
        EXPECT_FALSE(v.empty());
    }
    // The configure step writes UTC in RFC 3339 form with whole seconds.
    ASSERT_EQ(BuildTime.size(), 20u);
    EXPECT_EQ(BuildTime.back(), 'Z');
    EXPECT_EQ(BuildTime[10], 'T');
}

}  // namespace
}  // namespace kelvane::buildinfo
