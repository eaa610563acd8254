#include "base/json.h"

#include <gtest/gtest.h>

#include "base/wildcard.h"

namespace kelvane::base::json {
namespace {

struct Inner {
    std::string Name;
    int Count = 0;
    friend bool operator==(const Inner&, const Inner&) = default;
};
constexpr std::string_view JsonName(const Inner*) { return "Inner"; }
constexpr auto JsonFields(const Inner*) {
    return std::make_tuple(Always("name", &Inner::Name), IfSet("count", &Inner::Count));
}

struct Outer {
    bool Enabled = false;
    std::optional<std::vector<Inner>> Items;
    std::map<std::string, Inner> ByName;
    std::uint32_t Revision = 0;
    std::string Note;
    friend bool operator==(const Outer&, const Outer&) = default;
};
constexpr std::string_view JsonName(const Outer*) { return "Outer"; }
constexpr auto JsonFields(const Outer*) {
    return std::make_tuple(Always("enabled", &Outer::Enabled), Always("items", &Outer::Items),
                           IfSet("byName", &Outer::ByName), IfSet("revision", &Outer::Revision),
                           IfSet("note", &Outer::Note));
}

TEST(JsonQuote, EscapesLikeTheCloudEncoder) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
        {std::string("nul\x01", 4), R"("nul\u0001")"},
        {"bad\xff\xfe utf8", R"("bad\ufffd\ufffd utf8")"},
        {"trunc\xE2\x82", R"("trunc\ufffd\ufffd")"},
        {"surrogate\xED\xA0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
        {"euro \xE2\x82\xAC", "\"euro \xE2\x82\xAC\""},
        {"sep \xE2\x80\xA8", R"("sep \u2028")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Quote(c.in), c.want) << c.in;
    }
}

TEST(JsonWriter, MembersInOrderWithOmissions) {
    struct Case {
        Outer in;
        std::string want;
    };
    const Case cases[] = {
        {Outer{}, R"({"enabled":false,"items":null})"},
        {Outer{true, std::vector<Inner>{}, {}, 0, ""}, R"({"enabled":true,"items":[]})"},
        {Outer{false, std::vector<Inner>{{"a", 0}, {"b", 2}}, {{"z", {"z", 1}}, {"m", {"", 0}}}, 7, "<x>"},
         R"({"enabled":false,"items":[{"name":"a"},{"name":"b","count":2}],"byName":{"m":{"name":""},)"
         R"("z":{"name":"z","count":1}},"revision":7,"note":"\u003cx\u003e"})"},
    };
    for (const auto& c : cases) {
        auto text = Marshal(c.in);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, c.want);
        auto back = Unmarshal<Outer>(*text);
        ASSERT_TRUE(back.ok()) << back.error().Text();
        EXPECT_EQ(*back, c.in) << *text;
    }
}

TEST(JsonWriter, RawValuesAreCompactedAndChecked) {
    Writer w;
    w.BeginObject();
    w.Key("v");
    w.Raw(" { \"a\" : [ 1 , \"<b> \\\" x\" ] } ");
    w.Key("n");
    w.Int(-3);
    w.EndObject();
    EXPECT_FALSE(w.Err());
    EXPECT_EQ(w.Text(), R"({"v":{"a":[1,"\u003cb\u003e \" x"]},"n":-3})");

    Writer bad;
    bad.Raw("{\"a\":");
    EXPECT_TRUE(bad.Err());
    EXPECT_FALSE(CompactRaw("1 2").ok());
    EXPECT_FALSE(CompactRaw("").ok());
}

TEST(JsonReader, MatchesExactThenCaseInsensitive) {
    struct Case {
        std::string in;
        Outer want;
    };
    const Case cases[] = {
        {R"({"ENABLED":true,"unknown":{"deep":[1,2]},"Items":[{"NAME":"x","Count":3}]})",
         Outer{true, std::vector<Inner>{{"x", 3}}, {}, 0, ""}},
        // Every member is taken in document order, the last one naming a field wins.
        {R"({"enabled":true,"Enabled":false})", Outer{false, std::nullopt, {}, 0, ""}},
        {R"({"enabled":true,"enabled":false,"note":"n"})", Outer{false, std::nullopt, {}, 0, "n"}},
        // null leaves scalars alone and makes lists absent.
        {R"({"enabled":null,"items":null,"revision":null})", Outer{}},
        {R"({})", Outer{}},
        {R"(null)", Outer{}},
        {R"({"revision":4294967295})", Outer{false, std::nullopt, {}, 4294967295u, ""}},
    };
    for (const auto& c : cases) {
        auto got = Unmarshal<Outer>(c.in);
        ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
        EXPECT_EQ(*got, c.want) << c.in;
    }
}

TEST(JsonReader, BadInputGivesErrors) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {R"({"enabled":"yes"})", "json: cannot unmarshal string into Go struct field Outer.enabled of type bool"},
        {R"({"items":[{"count":1.5}]})",
         "json: cannot unmarshal number 1.5 into Go struct field Inner.items.count of type int"},
        {R"({"items":[{"count":99999999999}]})",
         "json: cannot unmarshal number 99999999999 into Go struct field Inner.items.count of type int"},
        {R"({"revision":-1})", "json: cannot unmarshal number -1 into Go struct field Outer.revision of type uint32"},
        {R"({"revision":4294967296})",
         "json: cannot unmarshal number 4294967296 into Go struct field Outer.revision of type uint32"},
        {R"({"items":{}})", "json: cannot unmarshal object into Go struct field Outer.items of type []Inner"},
        {R"({"byName":[]})", "json: cannot unmarshal array into Go struct field Outer.byName of type map[string]Inner"},
        {R"([1])", "json: cannot unmarshal array into Go value of type Outer"},
        {R"({"enabled":tru})", "json: syntax error at byte 14"},
        {R"({"enabled":)", "json: unexpected end of JSON input"},
        {"", "json: unexpected end of JSON input"},
        {R"({"note":"a)"
         "\n"
         R"("})",
         "json: syntax error at byte 10"},
        {R"({"revision":1e400})", "json: number out of range"},
        {std::string(2000, '[') + std::string(2000, ']'), "json: exceeded max depth"},
    };
    for (const auto& c : cases) {
        auto got = Unmarshal<Outer>(c.in);
        ASSERT_FALSE(got.ok()) << c.in;
        EXPECT_EQ(got.error().Text(), c.want) << c.in;
    }
}

TEST(JsonReader, InvalidUtf8AndLoneSurrogatesBecomeReplacementCharacters) {
    auto got = Unmarshal<Outer>("{\"note\":\"a\xff\\ud800b\\udc00\\ud83d\\ude00\"}");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Note,
              "a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

TEST(JsonNode, RawTextsOfMembersAndElements) {
    auto v = Value::Parse(R"( {"a" : { "x" : 1.50 }, "b":[ "s\"}" , 2 ], "a":"last"} )");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->Root().Raw(), R"({"a" : { "x" : 1.50 }, "b":[ "s\"}" , 2 ], "a":"last"})");
    auto members = v->Root().Members();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].first, "a");
    EXPECT_EQ(members[0].second.Raw(), R"("last")");
    EXPECT_EQ(members[1].second.Raw(), R"([ "s\"}" , 2 ])");
    auto elems = members[1].second.Elements();
    ASSERT_EQ(elems.size(), 2u);
    EXPECT_EQ(elems[0].Raw(), R"("s\"}")");
    EXPECT_EQ(elems[1].Raw(), "2");
}

TEST(JsonNode, HugeObjectsKeepOrderAndLastDuplicate) {
    std::string text = "{";
    for (int i = 0; i < 100000; ++i) {
        text += "\"k" + std::to_string(i % 50000) + "\":" + std::to_string(i) + ",";
    }
    text.back() = '}';
    auto v = Value::Parse(text);
    ASSERT_TRUE(v.ok());
    auto members = v->Root().Members();
    ASSERT_EQ(members.size(), 50000u);
    EXPECT_EQ(members[0].first, "k0");
    EXPECT_EQ(members[0].second.Raw(), "50000");
    EXPECT_EQ(members[49999].first, "k49999");
    EXPECT_EQ(*members[49999].second.Int(), 99999);
}

TEST(JsonValue, DotPathGetSetDelete) {
    auto doc = Value::Parse(R"({"a":{"b":1,"c":[1]},"d":"x"})");
    ASSERT_TRUE(doc.ok());
    Value v = *doc;

    ASSERT_TRUE(v.Get("a.b").has_value());
    EXPECT_EQ(v.Get("a.b")->Dump(), "1");
    EXPECT_FALSE(v.Get("a.x").has_value());
    EXPECT_FALSE(v.Get("d.x").has_value());
    EXPECT_EQ(v.Get("")->Dump(), v.Dump());

    ASSERT_FALSE(v.SetRaw("a.e.f", R"({"g":true})"));
    EXPECT_EQ(v.Dump(), R"({"a":{"b":1,"c":[1],"e":{"f":{"g":true}}},"d":"x"})");
    ASSERT_FALSE(v.SetRaw("d.y", "2"));  // a text in the way becomes an object
    EXPECT_EQ(v.Dump(), R"({"a":{"b":1,"c":[1],"e":{"f":{"g":true}}},"d":{"y":2}})");
    ASSERT_FALSE(v.SetRaw("a.b", "3"));  // replaced in place, order kept
    EXPECT_EQ(v.Dump(), R"({"a":{"b":3,"c":[1],"e":{"f":{"g":true}}},"d":{"y":2}})");

    Value before = v;
    EXPECT_TRUE(v.SetRaw("a.z", "{"));
    EXPECT_TRUE(v.SetRaw(std::string(999, 'k') + std::string(1200, '.'), "1"));
    EXPECT_EQ(v, before);

    v.Delete("a.e");
    v.Delete("missing.path");
    v.Delete("d.y.z");
    EXPECT_EQ(v.Dump(), R"({"a":{"b":3,"c":[1]},"d":{"y":2}})");
    v.Delete("");
    EXPECT_EQ(v.Dump(), "null");

    Value empty;
    ASSERT_FALSE(empty.SetRaw("x.y", "1"));
    EXPECT_EQ(empty.Dump(), R"({"x":{"y":1}})");
    ASSERT_FALSE(empty.SetRaw("", "[1, 2]"));
    EXPECT_EQ(empty.Dump(), "[1,2]");
}

TEST(Wildcard, MatchesWholeText) {
    struct Case {
        std::string pattern, text;
        bool want;
    };
    const Case cases[] = {
        {"*", "", true},
        {"*", "/a/b", true},
        {"/a/*", "/a/", true},
        {"/a/*", "/a", false},
        {"/a/?", "/a/b", true},
        {"/a/?", "/a/bc", false},
        {"?", "", false},
        {"/a*b*c", "/axxbyyc", true},
        {"/a*b*c", "/axxbyy", false},
        {"a**b", "ab", true},
        {"exact", "exact", true},
        {"exact", "exactly", false},
        {"*x", "aaaaaaaaaax", true},
        {"", "", true},
        {"", "a", false},
        // "?" is one character, however many bytes it takes.
        {"/caf?", "/cafe", true},
        {"/caf?", "/caf\u00e9", true},
        {"/caf??", "/caf\u00e9", false},
        {"/?/x", "/\u20ac/x", true},
        {"/?", "/\U0001F600", true},
        {"*?", "\u00e9", true},
        {"*??", "\u00e9", false},
        {"*?b", "\u00e9\u00e9b", true},
        {"?", "\xff", true},
        {"??", "\xff", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Wildcard(c.pattern).Match(c.text), c.want) << c.pattern << " ~ " << c.text;
    }
    EXPECT_EQ(Wildcard("/a/***/b**").Pattern(), "/a/*/b*");
    // No exponential back-tracking on many stars.
    EXPECT_FALSE(Wildcard("*a*a*a*a*a*a*a*a*a*a*b").Match(std::string(5000, 'a')));
}

}  // namespace
}  // namespace kelvane::base::json
