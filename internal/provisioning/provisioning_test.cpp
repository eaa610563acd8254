#include "internal/provisioning/provisioning.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelvane::provisioning {
namespace {

using model::Channel;
using model::UplinkConnection;

const base::Time kNow = base::Time::Date(2025, 6, 1, 12, 0, 0);

UplinkConnection baseline() {
    UplinkConnection u;
    u.Enabled = true;
    u.RemoteAddress = "https://broker.example:443";
    u.TrustedCAs = std::vector<model::CertificateInfo>{{"MIIB", {}}};
    u.Access.Realm = "https://realm.example";
    Channel a;
    a.Targets = model::Targets{{"kxm", model::Target{model::Paths({"/a/*"})}}};
    a.Claims = std::vector<model::Claim>{{"$.g", std::vector<std::string>{"x"}}};
    a.Limit = 5;
    Channel b = a;
    b.Role = "administrator";
    u.Access.Rules = model::Rules{{"a", a}, {"b", b}};
    return u;
}

std::vector<std::string> names(const ChannelMap& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) {
        out.push_back(k);
    }
    return out;
}

TEST(CompareUplinkConnection, Table) {
    struct Case {
        std::string name;
        std::function<void(UplinkConnection&)> change;
        std::map<std::string, int> streams;
        bool wantReconnect;
        std::vector<std::string> wantChannels;
    };
    const Case cases[] = {
        {"unchanged", [](UplinkConnection&) {}, {{"a", 5}}, false, {}},
        {"address", [](UplinkConnection& u) { u.RemoteAddress = "https://other:443"; }, {}, true, {}},
        {"enabled", [](UplinkConnection& u) { u.Enabled = false; }, {}, true, {}},
        {"realm", [](UplinkConnection& u) { u.Access.Realm = "https://realm2"; }, {}, true, {}},
        {"roots changed", [](UplinkConnection& u) { (*u.TrustedCAs)[0].InlineCert = "MIIC"; }, {}, true, {}},
        {"roots empty instead of absent", [](UplinkConnection& u) { u.TrustedCAs.reset(); }, {}, true, {}},
        {"store member", [](UplinkConnection& u) { (*u.TrustedCAs)[0].Store.StoreName = "ROOT"; }, {}, true, {}},
        {"session limit only", [](UplinkConnection& u) { u.Access.SessionLimit = 3; }, {}, false, {}},
        {"all uplink limits",
         [](UplinkConnection& u) {
             u.Access.ConnectionLimit = 1;
             u.Access.ConnectionLimitPerUser = 1;
             u.Access.SessionLimitPerUser = 1;
         },
         {{"a", 5}},
         false,
         {}},
        {"channel removed", [](UplinkConnection& u) { u.Access.Rules->erase("a"); }, {}, false, {"a"}},
        {"all rules absent", [](UplinkConnection& u) { u.Access.Rules.reset(); }, {}, false, {"a", "b"}},
        {"channel added", [](UplinkConnection& u) { (*u.Access.Rules)["c"] = Channel{}; }, {}, false, {}},
        {"role of b", [](UplinkConnection& u) { u.Access.Rules->at("b").Role = ""; }, {}, false, {"b"}},
        {"limit below active streams",
         [](UplinkConnection& u) { u.Access.Rules->at("a").Limit = 2; },
         {{"a", 3}},
         false,
         {"a"}},
        {"limit equal to active streams",
         [](UplinkConnection& u) { u.Access.Rules->at("a").Limit = 2; },
         {{"a", 2}},
         false,
         {}},
        {"limit lowered, no count", [](UplinkConnection& u) { u.Access.Rules->at("a").Limit = 1; }, {}, false, {}},
        {"expired",
         [](UplinkConnection& u) { u.Access.Rules->at("a").ValidUntil = kNow.Add(-std::chrono::hours(1)); },
         {},
         false,
         {"a"}},
        {"claims",
         [](UplinkConnection& u) {
             u.Access.Rules->at("b").Claims->push_back({"$.h", std::nullopt});
         },
         {},
         false,
         {"b"}},
    };
    for (const auto& c : cases) {
        UplinkConnection current = baseline();
        UplinkConnection other = baseline();
        c.change(other);
        auto [reconnect, channels] = CompareUplinkConnection(current, other, c.streams, kNow);
        EXPECT_EQ(reconnect, c.wantReconnect) << c.name;
        EXPECT_EQ(names(channels), c.wantChannels) << c.name;
        if (!c.wantChannels.empty()) {
            // The current channel is handed back, not the new one.
            EXPECT_TRUE(channels.begin()->second == current.Access.Rules->at(channels.begin()->first)) << c.name;
        }
    }
}

}  // namespace
}  // namespace kelvane::provisioning
