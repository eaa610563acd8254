#include "internal/dittohelper/dittohelper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelvane::dittohelper {
namespace {

TEST(ThingID, SetAndSplits) {
    ThingID id;
    for (const auto& r : {id.SplitNamespaceAndThingID(), id.SplitNamespaceAndGatewayID()}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Text(), "GatewayID is empty");
    }

    EXPECT_TRUE(id.Set("ns:gw", "svc"));
    EXPECT_FALSE(id.Set("ns:gw", "svc"));
    EXPECT_EQ(*id.SplitNamespaceAndThingID(), std::make_pair(std::string("ns"), std::string("gw:svc")));
    EXPECT_EQ(*id.SplitNamespaceAndGatewayID(), std::make_pair(std::string("ns"), std::string("gw")));

    EXPECT_TRUE(id.Set("ns:gw", ""));
    EXPECT_EQ(id.SplitNamespaceAndThingID()->second, "gw");

    EXPECT_TRUE(id.Set("a:b:c", "svc"));
    EXPECT_EQ(*id.SplitNamespaceAndGatewayID(), std::make_pair(std::string("a"), std::string("b")));
    EXPECT_FALSE(id.Set("a:b:other", "svc"));  // further parts are ignored

    // Without a colon the whole text is the namespace and the gateway id is empty.
    EXPECT_TRUE(id.Set("lonely", "svc"));
    EXPECT_EQ(id.SplitNamespaceAndGatewayID().error().Text(), "GatewayID is empty");
    EXPECT_TRUE(id.Set("ns:gw", "svc"));
}

TEST(ThingID, ReadersSeeTheTextsOfOneSet) {
    ThingID id;
    id.Set("ns1:gw1", "t1");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            if (i % 2 == 0) {
                id.Set("ns2:gw2", "t2");
            } else {
                id.Set("ns1:gw1", "t1");
            }
        }
        stop = true;
    });
    while (!stop) {
        auto r = id.SplitNamespaceAndThingID();
        ASSERT_TRUE(r.ok());
        const bool one = r->first == "ns1" && r->second == "gw1:t1";
        const bool two = r->first == "ns2" && r->second == "gw2:t2";
        ASSERT_TRUE(one || two) << r->first << " " << r->second;
    }
    writer.join();
}

TEST(DittoToJsonPath, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"/features/F/definition", "features.F.definition"},
        {"/", ""},
        {"", ""},
        {"//a//", "a"},
        {"a/b/", "a.b"},
        {"/a//b", "a..b"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(DittoToJsonPath(in), want) << in;
    }
}

TEST(ApplyChanges, Table) {
    struct Case {
        std::string doc, action, path, value, want, wantError;
    };
    const Case cases[] = {
        {"{}", "modified", "/a/b", "1", R"({"a":{"b":1}})", ""},
        {"", "created", "/configuration/u1", R"({"enabled":true})", R"({"configuration":{"u1":{"enabled":true}}})", ""},
        {R"({"configuration":{"u1":{"enabled":true},"u2":{}}})", "modified", "configuration/u1/enabled", "false",
         R"({"configuration":{"u1":{"enabled":false},"u2":{}}})", ""},
        {R"({"x":1})", "retrieve-response", "", R"({ "whole" : "doc" })", R"({ "whole" : "doc" })", ""},
        {R"({"x":1})", "modified", "/", "[1]", "[1]", ""},
        {R"({"a":{"b":1,"c":2}})", "deleted", "/a/b", "", R"({"a":{"c":2}})", ""},
        {R"({"a":{"b":1}})", "deleted", "/a/missing/deeper", "", R"({"a":{"b":1}})", ""},
        {R"({"a":1})", "deleted", "", "", "{}", ""},
        {R"({"a":1})", "deleted", "/", "", "{}", ""},
        {"", "deleted", "/a", "", "{}", ""},
        {R"({"a":1})", "merged", "/a", "2", "", "merge not implemented"},
        {R"({"a":1})", "merged", "", "2", "", "merge not implemented"},
        {R"({"a":1})", "patched", "/a", "2", "", "unexpected desired properties changed action patched"},
        {R"({"a":1})", "modified", "/a", "{bad", "", "json: syntax error at byte 1"},
        {R"({"a":)", "modified", "/a", "2", "", "json: unexpected end of JSON input"},
        {R"({"a":1})", "modified", "/a", std::string(1500, '[') + std::string(1500, ']'), "",
         "json: exceeded max depth"},
        // Keys with dots are single segments.
        {R"({"configuration":{"site.1":{"enabled":true}}})", "modified", "/configuration/site.1/enabled", "false",
         R"({"configuration":{"site.1":{"enabled":false}}})", ""},
        {R"({"configuration":{"site.1":{"enabled":true},"site":{"1":2}}})", "deleted", "/configuration/site.1", "",
         R"({"configuration":{"site":{"1":2}}})", ""},
        {"{}", "created", "/a.b/c", "1", R"({"a.b":{"c":1}})", ""},
        // Arrays stay arrays: a segment is an element index, the length appends.
        {R"({"a":[1,2]})", "modified", "/a/0", "5", R"({"a":[5,2]})", ""},
        {R"({"a":[1,{"x":1}]})", "modified", "/a/1/y", "true", R"({"a":[1,{"x":1,"y":true}]})", ""},
        {R"({"a":[1,2]})", "created", "/a/2", "3", R"({"a":[1,2,3]})", ""},
        {R"({"a":[1,2,3]})", "deleted", "/a/1", "", R"({"a":[1,3]})", ""},
        {R"({"a":[1,2]})", "deleted", "/a/x", "", R"({"a":[1,2]})", ""},
        {R"({"a":[1,2]})", "modified", "/a/x", "3", "", R"(json: "x" is not an index of an array of 2 elements)"},
        {R"({"a":[1,2]})", "modified", "/a/01", "3", "", R"(json: "01" is not an index of an array of 2 elements)"},
        {R"({"a":[1,2]})", "modified", "/a/3", "3", "", R"(json: "3" is not an index of an array of 2 elements)"},
        // Bytes after a NUL are no part of the value.
        {"{}", "modified", "/a", std::string("{\"b\":1}\0\0x", 10), "", "json: invalid raw value"},
        // Numbers off the path keep their text; a scalar in the way becomes an object as before.
        {R"({"f":1.10,"e":1e2,"big":123456789012345678901234567890,"n":-0.0,"s":{"k":1}})", "modified", "/s/k", "2.50",
         R"({"f":1.10,"e":1e2,"big":123456789012345678901234567890,"n":-0.0,"s":{"k":2.50}})", ""},
        {R"({ "f" : 1.10 , "s" : 7 })", "modified", "/s/k", "1", R"({"f":1.10,"s":{"k":1}})", ""},
        {"{\"a\":\"x\xff\"}", "modified", "/b", "\"<&>\"", "{\"a\":\"x\xEF\xBF\xBD\",\"b\":\"\\u003c\\u0026\\u003e\"}",
         ""},
    };
    for (const auto& c : cases) {
        const std::string before = c.doc;
        auto got = ApplyChanges(c.doc, c.action, c.path, c.value);
        EXPECT_EQ(c.doc, before);
        if (!c.wantError.empty()) {
            ASSERT_FALSE(got.ok()) << c.action << " " << c.path;
            EXPECT_EQ(got.error().Text(), c.wantError);
            continue;
        }
        ASSERT_TRUE(got.ok()) << c.action << " " << c.path << ": " << got.error().Text();
        EXPECT_EQ(*got, c.want) << c.action << " " << c.path;
    }
}

}  // namespace
}  // namespace kelvane::dittohelper
