#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kelvane::base {
namespace {

TEST(UuidTest, Version4TextForm) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = NewRandomUUID();
        ASSERT_TRUE(id.ok()) << id.error().Text();
        EXPECT_TRUE(std::regex_match(*id, form)) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_TRUE(std::regex_match(NewUUID(), form));
}

}  // namespace
}  // namespace kelvane::base
