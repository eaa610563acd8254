#include "base/check.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::base {
namespace {

TEST(CheckTest, MessageIsBuiltOnlyWhenTheCheckFails) {
    int built = 0;
    auto message = [&] {
        ++built;
        return std::string("never shown");
    };
    KELVANE_CHECK(1 + 1 == 2, message());
    EXPECT_EQ(built, 0);
    // The failure names the message, the condition and its place, then aborts.
    EXPECT_DEATH(KELVANE_CHECK(built == 1, "broken: " + std::to_string(built)),
                 "fatal: broken: 0\n  check failed: built == 1 \\(.*check_test.cpp:[0-9]+\\)");
}

}  // namespace
}  // namespace kelvane::base
