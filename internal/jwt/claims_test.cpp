#include "internal/jwt/claims.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "logging/logger.h"

namespace kelvane::jwt {
namespace {

base::Result<std::vector<std::string>> valuesAt(const char* doc, const char* path) {
    static std::vector<base::json::Value> keep;  // the nodes refer to their document
    keep.push_back(base::json::Value::Parse(doc).value());
    auto m = base::jsonpath::Eval(path, keep.back().Root());
    if (!m.ok()) {
        return m.error();
    }
    return parseClaimValues(*m);
}

TEST(ClaimValues, StringsListsAndTheirMixtures) {
    using V = std::vector<std::string>;
    struct Case {
        const char* doc;
        const char* path;
        V want;
    } cases[] = {
        {R"({"s":"a b  c"})", "$.s", V{"a", "b", "", "c"}},  // every single blank splits
        {R"({"s":"one"})", "$.s", V{"one"}},
        {R"({"l":["x y","z"]})", "$.l", V{"x y", "z"}},  // a list of strings stays as it is
        {R"({"l":["x y",["p","q"]]})", "$.l", V{"x", "y", "p", "q"}},
        {R"({"g":[{"n":"a b"},{"n":["c"]}]})", "$.g[*].n", V{"a", "b", "c"}},
        {R"({"l":[]})", "$.l", V{}},
    };
    for (const auto& c : cases) {
        auto v = valuesAt(c.doc, c.path);
        ASSERT_TRUE(v.ok()) << c.doc << ": " << v.error().Text();
        EXPECT_EQ(*v, c.want) << c.doc;
    }
    struct Bad {
        const char* doc;
        const char* path;
        const char* error;
    } bad[] = {
        {R"({"n":1})", "$.n", "unexpected claim item type float64"},
        {R"({"n":null})", "$.n", "unexpected claim item type <nil>"},
        {R"({"n":{"a":"b"}})", "$.n", "unexpected claim item type map[string]interface {}"},
        {R"({"l":["a",1]})", "$.l", "unexpected nested claim item type float64"},
        {R"({"l":["a",[1]]})", "$.l", "unexpected nested claim item type []interface {}"},
        {R"({"g":[{"n":true}]})", "$.g[*].n", "unexpected nested claim item type bool"},
    };
    for (const auto& b : bad) {
        auto v = valuesAt(b.doc, b.path);
        ASSERT_FALSE(v.ok()) << b.doc;
        EXPECT_EQ(v.error().Text(), b.error);
    }
}

TEST(CheckRoles, TheEncodedBodyIsDecodedAndItsTextNeverLogged) {
    std::vector<std::string> lines;
    logging::SetTargetConsole([&](std::string_view l) { lines.emplace_back(l); });
    model::Rules rules{{"a", model::Channel{}}};
    auto now = base::Time::Now();
    auto notBase64 = checkRoles(rules, "e30*", "/kxm/x", now);
    ASSERT_FALSE(notBase64.ok());
    EXPECT_EQ(notBase64.error().Text(),
              "token body is not BASE64 (RFC-4648) encoded: illegal base64 data at input byte 3");

    const std::string secret = R"({"sub":"secret-subject")";  // cut short: not JSON
    auto notJson = checkRoles(rules, base::Base64Encode(secret, base::Base64::RawURL), "/kxm/x", now);
    logging::SetTargetConsole();
    ASSERT_FALSE(notJson.ok());
    EXPECT_EQ(notJson.error().Text(), "failed to parse token body");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("[Default]"));
    EXPECT_THAT(lines[0], ::testing::HasSubstr("Info: Failed to parse token body (23 bytes). Err: json: "));
    EXPECT_EQ(lines[0].find("secret"), std::string::npos);

    EXPECT_EQ(checkRoles(std::nullopt, "e30", "/kxm/x", now).error().Text(),
              "access denied - invalid configuration, access rules not set");
    EXPECT_EQ(checkRoles(model::Rules{}, "e30", "/kxm/x", now).error().Text(), "access denied - no rules defined");
}

}  // namespace
}  // namespace kelvane::jwt
