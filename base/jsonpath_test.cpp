#include "base/jsonpath.h"

#include <gtest/gtest.h>

namespace kelvane::base::jsonpath {
namespace {

const char* kDoc = R"({"sub":"u1","realm_access":{"roles":["Admins","users"]},"scope":"a b c",
  "groups":[{"name":"g1","id":1},{"name":"g2","nested":{"name":"deep"}}],"odd key":{"x":true},"n":7})";

std::vector<std::string> dumps(const Match& m) {
    std::vector<std::string> out;
    for (const auto& n : m.nodes) {
        out.push_back(n.Dump());
    }
    return out;
}

TEST(JsonPath, EvaluatesTheSubset) {
    auto doc = json::Value::Parse(kDoc);
    ASSERT_TRUE(doc.ok());
    struct Case {
        const char* path;
        bool definite;
        std::vector<std::string> want;
    } cases[] = {
        {"$", true, {doc->Dump()}},
        {"$.sub", true, {R"("u1")"}},
        {"$.realm_access.roles", true, {R"(["Admins","users"])"}},
        {"$['realm_access']['roles'][1]", true, {R"("users")"}},
        {"$.realm_access.roles[-1]", true, {R"("users")"}},
        {R"($["odd key"].x)", true, {"true"}},
        {"$['odd key'].x", true, {"true"}},
        {"$.realm_access.roles[*]", false, {R"("Admins")", R"("users")"}},
        {"$.groups[*].name", false, {R"("g1")", R"("g2")"}},
        {"$.realm_access.*", false, {R"(["Admins","users"])"}},
        {"$..name", false, {R"("g1")", R"("g2")", R"("deep")"}},
        {"$..['roles']", false, {R"(["Admins","users"])"}},
    };
    for (const auto& c : cases) {
        auto m = Eval(c.path, doc->Root());
        ASSERT_TRUE(m.ok()) << c.path << ": " << m.error().Text();
        EXPECT_EQ(m->definite, c.definite) << c.path;
        EXPECT_EQ(dumps(*m), c.want) << c.path;
    }
}

TEST(JsonPath, NoMatchAndBadSyntaxAreErrors) {
    auto doc = json::Value::Parse(kDoc);
    ASSERT_TRUE(doc.ok());
    for (const char* path : {"$.missing", "$.sub.x", "$.realm_access.roles[2]", "$.n[*]", "$..nothing", "$.sub[0]"}) {
        auto m = Eval(path, doc->Root());
        ASSERT_FALSE(m.ok()) << path;
        EXPECT_EQ(m.error().Text(), std::string("no match for JSONPath \"") + path + "\"");
    }
    for (const char* path :
         {"", "sub", "$.", "$..", "$[", "$['x'", "$[x]", "$[1", "$.a b", "$..*", "$[--1]", "$.a.[0]"}) {
        auto m = Eval(path, doc->Root());
        ASSERT_FALSE(m.ok()) << path;
        EXPECT_EQ(m.error().Text().rfind("invalid JSONPath", 0), 0U) << path << ": " << m.error().Text();
    }
}

}  // namespace
}  // namespace kelvane::base::jsonpath
