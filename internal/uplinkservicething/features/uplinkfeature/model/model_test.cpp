#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/uplinkservicething/features/uplinkfeature/model/properties.h"
#include "internal/uplinkservicething/features/uplinkfeature/model/uplink_connection.h"

namespace kelvane::model {
namespace {

using base::json::Marshal;
using base::json::Unmarshal;

template <typename T>
void expectGoldenRoundTrip(const T& value, const std::string& golden) {
    auto text = Marshal(value);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    EXPECT_EQ(*text, golden);
    auto back = Unmarshal<T>(golden);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_TRUE(*back == value) << golden;
    auto again = Marshal(*back);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, golden);
}

UplinkConnection fullUplink() {
    UplinkConnection u;
    u.Enabled = true;
    u.RemoteAddress = "https://broker.example:8443";
    u.TrustedCAs = std::vector<CertificateInfo>{
        {"MIIB", {}},
        {"", {"LocalMachine", "ROOT", CertificateType::KeyName, "k1"}},
    };
    u.Access.Realm = "https://realm.example/realms/a";
    Channel ch;
    ch.Targets = Targets{{"kxm", Target{Paths({"/a/*", "/b?"})}}, {"bare", Target{}}};
    ch.Role = "administrator";
    ch.Limit = 2;
    ch.ValidUntil = base::Time::Date(2030, 1, 2, 3, 4, 5, 500000000, 3600);
    ch.Claims = std::vector<Claim>{{"$.groups", std::vector<std::string>{"ops", "<dev>"}}, {"$.sub", std::nullopt}};
    u.Access.Rules = Rules{{"ch1", ch}, {"empty", Channel{}}};
    u.Access.ConnectionLimit = 10;
    u.Access.ConnectionLimitPerUser = 3;
    u.Access.SessionLimit = 4;
    u.Access.SessionLimitPerUser = 1;
    return u;
}

TEST(ModelJson, UplinkConnectionGoldenForms) {
    expectGoldenRoundTrip(
        DefaultUplinkConnection(),
        R"({"enabled":false,"remoteAddress":"","trustedCAs":null,"access":{"realm":"","rules":null}})");
    expectGoldenRoundTrip(
        fullUplink(),
        R"({"enabled":true,"remoteAddress":"https://broker.example:8443","trustedCAs":[)"
        R"({"certificate":"MIIB","store":{"storeLocation":"","storeName":""}},)"
        R"({"store":{"storeLocation":"LocalMachine","storeName":"ROOT","type":"KEY_NAME","key":"k1"}}],)"
        R"("access":{"realm":"https://realm.example/realms/a","rules":{"ch1":{"targets":{"bare":{"paths":null},)"
        R"("kxm":{"paths":["/a/*","/b?"]}},"role":"administrator","connectionLimit":2,)"
        R"("validUntil":"2030-01-02T03:04:05.5+01:00","claims":[{"path":"$.groups","values":["ops","\u003cdev\u003e"]},)"
        R"({"path":"$.sub","values":null}]},"empty":{"targets":null,"validUntil":"0001-01-01T00:00:00Z","claims":null}},)"
        R"("connectionLimit":10,"userConnectionLimit":3,"sessionLimit":4,"userSessionLimit":1}})");

    UplinkConnection emptyLists;
    emptyLists.TrustedCAs = std::vector<CertificateInfo>{};
    emptyLists.Access.Rules = Rules{};
    expectGoldenRoundTrip(emptyLists,
                          R"({"enabled":false,"remoteAddress":"","trustedCAs":[],"access":{"realm":"","rules":{}}})");

    Channel nanos;
    nanos.ValidUntil = base::Time::Date(2024, 5, 6, 7, 8, 9, 123456789, -(5 * 3600 + 30 * 60));
    expectGoldenRoundTrip(nanos,
                          R"({"targets":null,"validUntil":"2024-05-06T07:08:09.123456789-05:30","claims":null})");
}

TEST(ModelJson, StatusAndPropertiesGoldenForms) {
    expectGoldenRoundTrip(NewConnectionPropertiesDisconnected(),
                          R"({"state":"DISCONNECTED","errorCode":"","errorMessage":""})");
    expectGoldenRoundTrip(NewConnectionPropertiesConnected("https://c.example/x?a=1&b=2"),
                          R"({"state":"CONNECTED","clientUrl":"https://c.example/x?a=1\u0026b=2","errorCode":"",)"
                          R"("errorMessage":""})");
    Connection failed =
        NewConnectionPropertiesError(std::string(ErrorCodeConnection), base::Error::New("dial: refused"));
    failed.Count = std::map<std::string, int>{{"b", 2}, {"a", 0}};
    expectGoldenRoundTrip(failed, R"({"state":"ERROR","connectionCount":{"a":0,"b":2},"errorCode":"E_CONNECTION",)"
                                  R"("errorMessage":"dial: refused"})");

    Properties props;
    expectGoldenRoundTrip(props, "{}");
    props.Status["z"] = NewConnectionPropertiesDisconnected();
    props.Status["a"] = NewConnectionPropertiesConnected("u");
    props.Configuration["default"] = DefaultUplinkConnection();
    expectGoldenRoundTrip(props, R"({"configuration":{"default":{"enabled":false,"remoteAddress":"","trustedCAs":null,)"
                                 R"("access":{"realm":"","rules":null}}},"status":{"a":{"state":"CONNECTED",)"
                                 R"("clientUrl":"u","errorCode":"","errorMessage":""},"z":{"state":"DISCONNECTED",)"
                                 R"("errorCode":"","errorMessage":""}}})");
    props.Reset();
    EXPECT_EQ(*Marshal(props), "{}");
}

TEST(ModelJson, ReadingRules) {
    // Star runs are reduced, names matched without regard to case, unknown members ignored.
    auto ch = Unmarshal<Channel>(R"({"TARGETS":{"kxm":{"paths":["/a/**/b***","**"]}},"extra":[1,{"x":2}],)"
                                 R"("Role":"administrator","validuntil":"2030-01-01T00:00:00Z"})");
    ASSERT_TRUE(ch.ok()) << ch.error().Text();
    EXPECT_EQ(*Marshal(*ch), R"({"targets":{"kxm":{"paths":["/a/*/b*","*"]}},"role":"administrator",)"
                             R"("validUntil":"2030-01-01T00:00:00Z","claims":null})");

    struct TypeCase {
        std::string json;
        CertificateType want;
        std::string written;
    };
    const TypeCase types[] = {
        {R"({"type":"KEY_NAME"})", CertificateType::KeyName,
         R"({"storeLocation":"","storeName":"","type":"KEY_NAME"})"},
        {R"({"type":"key_name"})", CertificateType::Unknown, R"({"storeLocation":"","storeName":""})"},
        {R"({"type":"SHA1"})", CertificateType::SHA1, R"({"storeLocation":"","storeName":"","type":"SHA1"})"},
        {R"({"type":"UNIQUE_NAME"})", CertificateType::UniqueName,
         R"({"storeLocation":"","storeName":"","type":"UNIQUE_NAME"})"},
        {R"({"type":"SUBJECT_KEY_IDENTIFIER"})", CertificateType::SubjectKeyIdentifier,
         R"({"storeLocation":"","storeName":"","type":"SUBJECT_KEY_IDENTIFIER"})"},
        {R"({"type":null})", CertificateType::Unknown, R"({"storeLocation":"","storeName":""})"},
    };
    for (const auto& c : types) {
        auto cert = Unmarshal<Certificate>(c.json);
        ASSERT_TRUE(cert.ok()) << c.json;
        EXPECT_EQ(cert->Type, c.want) << c.json;
        EXPECT_EQ(*Marshal(*cert), c.written);
    }
    EXPECT_EQ(String(CertificateType::KeyName), "KEY_NAME");
    EXPECT_EQ(String(static_cast<CertificateType>(9)), "UNKNOWN");
}

TEST(ModelJson, BadDesiredPropertiesAreRefused) {
    struct Case {
        std::string json, want;
    };
    const Case cases[] = {
        {R"({"configuration":{"u":{"enabled":"true"}}})",
         "json: cannot unmarshal string into Go struct field UplinkConnection.configuration.enabled of type bool"},
        {R"({"configuration":{"u":{"trustedCAs":[{"store":{"type":4}}]}}})",
         "json: cannot unmarshal number into Go value of type string"},
        {R"({"configuration":{"u":{"access":{"connectionLimit":1e3}}}})",
         "json: cannot unmarshal number 1e3 into Go struct field Access.configuration.access.connectionLimit of type "
         "int"},
        {R"({"configuration":{"u":{"access":{"sessionLimit":3000000000}}}})",
         "json: cannot unmarshal number 3000000000 into Go struct field Access.configuration.access.sessionLimit of "
         "type int"},
        {R"({"configuration":{"u":{"access":{"rules":{"c":{"validUntil":"tomorrow"}}}}}})",
         R"(parsing time "tomorrow": bad year)"},
        {R"({"configuration":{"u":{"access":{"rules":{"c":{"validUntil":5}}}}}})",
         "Time.UnmarshalJSON: input is not a JSON string"},
        {R"({"configuration":{"u":{"access":{"rules":{"c":{"targets":{"t":{"paths":"/a"}}}}}}}})",
         "json: cannot unmarshal string into Go struct field Target.configuration.access.rules.targets.paths of type "
         "[]string"},
        {R"({"configuration":{"u":{"access":{"rules":{"c":{"role":7}}}}}})",
         "json: cannot unmarshal number into Go struct field Channel.configuration.access.rules.role of type "
         "model.AccessLevel"},
        {R"({"configuration":[]})",
         "json: cannot unmarshal array into Go struct field DesiredProperties.configuration of type "
         "map[string]UplinkConnection"},
        {"{\"configuration\":" + std::string(3000, '[') + std::string(3000, ']') + "}", "json: exceeded max depth"},
        {"{\"configuration\":{\"u\":{\"enabled\":true}}", "json: unexpected end of JSON input"},
    };
    for (const auto& c : cases) {
        auto got = ParseDesiredProperties(c.json);
        ASSERT_FALSE(got.ok()) << c.json;
        EXPECT_EQ(got.error().Text(), c.want) << c.json;
    }

    auto ok = ParseDesiredProperties(R"({"other":1})");
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(ok->UplinkConnections.empty());
    auto withOne =
        ParseDesiredProperties(R"({"configuration":{"default":{"enabled":true,"remoteAddress":"https://b"}}})");
    ASSERT_TRUE(withOne.ok());
    EXPECT_TRUE(withOne->UplinkConnections.at("default").Enabled);
}

TEST(UplinkConnection, VideoBrokerUrl) {
    struct Case {
        std::string address;
        std::string wantAddress;  // RemoteAddress afterwards
        std::string wantError;
    };
    const Case cases[] = {
        {"https://broker.example", "https://broker.example:443", ""},
        {"http://broker.example/", "http://broker.example:80", ""},
        {"https://broker.example:8443", "https://broker.example:8443", ""},
        {"https://broker.example:8443/", "https://broker.example:8443/", ""},
        {"https://[::1]", "https://[::1]:443", ""},
        {"HTTPS://broker.example", "HTTPS://broker.example:443", ""},
        // A path stays; the port goes on the host.
        {"https://broker.example/tunnel/", "https://broker.example:443/tunnel/", ""},
        {"http://broker.example/a?b=c", "http://broker.example:80/a?b=c", ""},
        {"ftp://broker.example", "ftp://broker.example", "expected https or http url scheme, but got ftp"},
        {"https://", "https://", "host of url `https://` must not be empty"},
        {"https://:443/x", "https://:443/x", "host of url `https://:443/x` must not be empty"},
        {"ftp://", "ftp://", "host of url `ftp://` must not be empty"},
    };
    for (const auto& c : cases) {
        UplinkConnection u;
        u.RemoteAddress = c.address;
        auto url = u.VideoBrokerUrl();
        EXPECT_EQ(u.RemoteAddress, c.wantAddress) << c.address;
        if (c.wantError.empty()) {
            ASSERT_TRUE(url.ok()) << c.address << ": " << url.error().Text();
            EXPECT_FALSE(url->Port().empty()) << c.address;
        } else {
            ASSERT_FALSE(url.ok()) << c.address;
            EXPECT_EQ(url.error().Text(), c.wantError);
        }
    }
    UplinkConnection bad;
    bad.RemoteAddress = "broker.example:8443";
    EXPECT_FALSE(bad.VideoBrokerUrl().ok());
}

TEST(Targets, MatchesAndString) {
    Targets targets{{"kxm", Target{Paths({"/a/*", "/exact"})}}, {"open", Target{Paths({"*"})}}, {"none", Target{}}};
    struct Case {
        std::string path;
        bool want;
    };
    const Case cases[] = {
        {"/kxm/a/b/c", true}, {"/kxm/exact", true},  {"/kxm/exactly", false}, {"/kxm/b", false}, {"/kxm", false},
        {"/open/", true},     {"/other/a/b", false}, {"/none/a", false},      {"", false},       {"/KXM/a/b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(targets.Matches(c.path).has_value(), c.want) << c.path;
    }
    EXPECT_EQ(targets.Matches("/kxm/exact")->Paths->Patterns(), (std::vector<std::string>{"/a/*", "/exact"}));
    EXPECT_EQ(targets.String(), R"({"kxm":{"paths":["/a/*","/exact"]},"none":{"paths":null},"open":{"paths":["*"]}})");
    EXPECT_EQ(Targets{}.String(), "{}");
}

TEST(Channel, DisconnectRequired) {
    const base::Time now = base::Time::Date(2025, 6, 1, 12, 0, 0);
    Channel base;
    base.Targets = Targets{{"kxm", Target{Paths({"/a/*"})}}};
    base.Claims = std::vector<Claim>{{"$.g", std::vector<std::string>{"x"}}};

    auto with = [&](auto change) {
        Channel c = base;
        change(c);
        return c;
    };
    struct Case {
        std::string name;
        Channel other;
        int streams;
        bool want;
    };
    const Case cases[] = {
        {"unchanged", base, 100, false},
        {"other pattern", with([](Channel& c) {
             c.Targets = Targets{{"kxm", Target{Paths({"/b/*"})}}};
         }),
         0, true},
        {"pattern order", with([](Channel& c) {
             c.Targets = Targets{{"kxm", Target{Paths({"/a/*", "/b"})}}};
         }),
         0, true},
        {"target renamed", with([](Channel& c) {
             c.Targets = Targets{{"kxn", Target{Paths({"/a/*"})}}};
         }),
         0, true},
        {"targets absent", with([](Channel& c) { c.Targets.reset(); }), 0, true},
        {"targets empty", with([](Channel& c) { c.Targets = Targets{}; }), 0, true},
        {"role", with([](Channel& c) { c.Role = "administrator"; }), 0, true},
        {"claim value", with([](Channel& c) { (*c.Claims)[0].RequiredValues = std::vector<std::string>{"y"}; }), 0,
         true},
        {"claim values absent", with([](Channel& c) { (*c.Claims)[0].RequiredValues.reset(); }), 0, true},
        {"claims empty", with([](Channel& c) { c.Claims = std::vector<Claim>{}; }), 0, true},
        {"limit exceeded", with([](Channel& c) { c.Limit = 2; }), 3, true},
        {"limit reached", with([](Channel& c) { c.Limit = 2; }), 2, false},
        {"limit zero", with([](Channel& c) { c.Limit = 0; }), 1000, false},
        {"expired", with([&](Channel& c) { c.ValidUntil = now.Add(-std::chrono::seconds(1)); }), 0, true},
        {"still valid", with([&](Channel& c) { c.ValidUntil = now.Add(std::chrono::seconds(1)); }), 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base.DisconnectRequired(c.other, c.streams, now), c.want) << c.name;
    }
}

TEST(AccessLevel, RanksAndCompare) {
    EXPECT_EQ(AccessLevel("").Rank(), 0);
    EXPECT_EQ(AccessLevel("administrator").Rank(), 1);
    EXPECT_EQ(AccessLevel("Administrator").Rank(), -1);
    EXPECT_LT(AccessLevel("").Compare("administrator"), 0);
    EXPECT_GT(AccessLevel("administrator").Compare("viewer"), 0);
    EXPECT_EQ(AccessLevel("viewer").Compare("other"), 0);
    ASSERT_EQ(AccessLevels().size(), 2u);
}

}  // namespace
}  // namespace kelvane::model
