// Inbound twin and live messages: filtering, revision order, extraction of definitions and desired properties.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/task.h"
#include "internal/mqttconnector/testing/test_fixture.h"

namespace kelvane::mqttconnector {
namespace {

using logging::LogLevel;

std::string envelope(const std::string& topic, const std::string& path, const std::string& value,
                     const std::string& extra = "") {
    std::string s = R"({"topic":")" + topic + R"(","headers":{"correlation-id":"c1"},"path":")" + path + "\"";
    if (!value.empty()) {
        s += R"(,"value":)" + value;
    }
    return s + extra + "}";
}

std::string modified(const std::string& path, const std::string& value, int revision) {
    return envelope("ns/gw:OnvifUplinkService/things/twin/events/modified", path, value,
                    ",\"revision\":" + std::to_string(revision));
}

// Records every callback of the features it subscribes.
struct Feature {
    struct Call {
        std::string kind;  // "definition" or "desired"
        std::string action;
        std::string feature;
        std::string path;
        std::string value;
        std::vector<std::string> definition;
    };
    void Subscribe(MqttEdgeConnector& c, const std::string& id) {
        c.Subscribe(
            id,
            [this](const std::string& action, const std::string& feature, const std::vector<std::string>& def) {
                calls.push_back({"definition", action, feature, "", "", def});
            },
            [this](const std::string& action, const std::string& feature, const std::string& path,
                   const std::string& value) {
                calls.push_back({"desired", action, feature, path, value, {}});
            });
    }
    std::vector<Call> Of(const std::string& kind, const std::string& feature) const {
        std::vector<Call> out;
        for (const auto& c : calls) {
            if (c.kind == kind && c.feature == feature) {
                out.push_back(c);
            }
        }
        return out;
    }
    std::vector<Call> calls;
};

struct DispatchTest : ::testing::Test {
    void SetUp() override {
        features.Subscribe(*f.connector, "Halvorn");
        features.Subscribe(*f.connector, "Halvorn2");
        f.Establish();
    }
    ConnectorFixture f;
    Feature features;
};

TEST_F(DispatchTest, BadInputIsDroppedWithItsLineAndTheNextMessageStillArrives) {
    struct Case {
        std::string topic;
        std::string payload;
        std::string warn;  // part of a Warn line; "" for a silent drop
    };
    const std::string desired = "/features/Halvorn/desiredProperties";
    const std::vector<Case> cases = {
        {"command/x/req/r1/modified", modified(desired, "{}", 1), "expected command prefix"},
        {"command//gw/res/r1/modified", modified(desired, "{}", 1), "expected 'req' token, but got: res"},
        {"command//gw/req", modified(desired, "{}", 1), "expected command token of len 5"},
        {CommandTopic("modified"), "not json", "failed to parse payload as ditto payload"},
        {CommandTopic("modified"), R"({"topic":"ns/gw","path":"/"})", "parse error"},
        {CommandTopic("modified"), std::string(1, '\0') + "\x01\xff", "failed to parse payload"},
        {CommandTopic("modified"),
         envelope("other/gw:OnvifUplinkService/things/twin/events/modified", desired, "{}", ",\"revision\":1"),
         "unexpected namespace. Got 'other', expected 'ns'"},
        {CommandTopic("modified"),
         envelope("ns/gateway2:OnvifUplinkService/things/twin/events/modified", desired, "{}", ",\"revision\":1"),
         "expected gatewayID not part of thingID. Got 'gateway2:OnvifUplinkService', expected 'gw'"},
        {CommandTopic("modified"),
         envelope("ns/gwX:OnvifUplinkService/things/twin/events/modified", desired, "{}", ",\"revision\":1"),
         "expected gatewayID not part of thingID. Got 'gwX:OnvifUplinkService'"},
        // Another thing of the gateway, and a thing whose name only ends like the service thing's.
        {CommandTopic("modified"),
         envelope("ns/gw:camera/things/twin/events/modified", desired, "{}", ",\"revision\":1"), ""},
        {CommandTopic("modified"),
         envelope("ns/gw:XOnvifUplinkService/things/twin/events/modified", desired, "{}", ",\"revision\":1"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic + " " + c.payload);
        std::size_t warnsBefore = f.log->Texts(LogLevel::Warn).size();
        f.Deliver(c.topic, c.payload);
        EXPECT_TRUE(features.calls.empty());
        auto warns = f.log->Texts(LogLevel::Warn);
        if (c.warn.empty()) {
            EXPECT_EQ(warns.size(), warnsBefore);
        } else {
            ASSERT_GT(warns.size(), warnsBefore);
            EXPECT_NE(warns.back().find(c.warn), std::string::npos) << warns.back();
            EXPECT_EQ(warns.back().rfind("Discard inbound message: ", 0), 0u) << warns.back();
        }
    }
    EXPECT_TRUE(f.client->Publications().empty());
    // Control bytes in what the broker sends never reach a log line as they are.
    for (const auto& e : f.log->Entries()) {
        EXPECT_EQ(e.text.find('\0'), std::string::npos);
    }
    f.Deliver(CommandTopic("modified"), modified(desired, R"({"configuration":{}})", 1));
    EXPECT_EQ(features.Of("desired", "Halvorn").size(), 1u);
}

TEST_F(DispatchTest, OlderRevisionIsRepairedByRetrievingTheWholeThing) {
    const std::string desired = "/features/Halvorn/desiredProperties";
    f.Deliver(CommandTopic("modified"), modified(desired, R"({"configuration":{"v":5}})", 5));
    ASSERT_EQ(features.Of("desired", "Halvorn").size(), 1u);
    EXPECT_EQ(f.peer->Revision(), 5);

    f.Deliver(CommandTopic("modified"), modified(desired, R"({"configuration":{"v":3}})", 3));
    EXPECT_EQ(features.Of("desired", "Halvorn").size(), 1u);
    EXPECT_TRUE(f.HasLine(LogLevel::Warn,
                          "Message order messed up for DesiredProperties: Old rev: 5, new rev: 3. Retrieving complete "
                          "thing."));
    auto retrieves = f.Envelopes(kEventTopic);
    ASSERT_EQ(retrieves.size(), 1u);
    EXPECT_EQ(retrieves[0].Topic.Action, "retrieve");
    EXPECT_EQ(retrieves[0].Path, "/");
    EXPECT_EQ(retrieves[0].Headers.ReplyTo, "command/t1");

    // The whole thing, with its revision in the etag, replaces the desired properties and the definition.
    const std::string thing =
        R"({"thingId":"ns:gw:OnvifUplinkService","features":{"Halvorn":{"definition":["a:b:1"],"desiredProperties":{"configuration":{"v":7}}}}})";
    f.Deliver(CommandTopic("retrieve-response"),
              R"({"topic":"ns/gw:OnvifUplinkService/things/twin/commands/retrieve","headers":{"correlation-id":"c9",)"
              R"("etag":"\"rev:7\""},"path":"/","status":200,"value":)" +
                  thing + "}");
    auto desiredCalls = features.Of("desired", "Halvorn");
    ASSERT_EQ(desiredCalls.size(), 2u);
    EXPECT_EQ(desiredCalls[1].action, "retrieve-response");
    EXPECT_EQ(desiredCalls[1].path, "");
    EXPECT_EQ(desiredCalls[1].value, R"({"configuration":{"v":7}})");
    auto defs = features.Of("definition", "Halvorn");
    ASSERT_FALSE(defs.empty());
    EXPECT_EQ(defs.back().definition, std::vector<std::string>{"a:b:1"});
    EXPECT_EQ(f.peer->Revision(), 7);
    // Halvorn2 is not in the thing: its definition entry is empty, and it gets no desired properties.
    EXPECT_EQ(features.Of("definition", "Halvorn2").back().definition, std::vector<std::string>{});
    EXPECT_TRUE(features.Of("desired", "Halvorn2").empty());

    // Equal revisions are dispatched; a missing etag counts as revision 0 and is therefore older.
    f.Deliver(CommandTopic("modified"), modified(desired, R"({"configuration":{"v":7}})", 7));
    EXPECT_EQ(features.Of("desired", "Halvorn").size(), 3u);
    f.Deliver(CommandTopic("retrieve-response"),
              envelope("ns/gw:OnvifUplinkService/things/twin/commands/retrieve", "/", thing));
    EXPECT_TRUE(f.HasLineContaining(LogLevel::Error, "Revision expected, but not found: strconv.Atoi: parsing"));
    EXPECT_EQ(f.Envelopes(kEventTopic).size(), 2u);
    EXPECT_EQ(features.Of("desired", "Halvorn").size(), 3u);
}

TEST_F(DispatchTest, MessagesDroppedByTheClientAreFetchedAgainWithTheWholeThing) {
    f.client->Overflow(12);
    f.Run();
    EXPECT_TRUE(f.HasLine(LogLevel::Warn, "12 inbound messages were dropped - retrieving the complete thing"));
    auto retrieves = f.Envelopes(kEventTopic);
    ASSERT_EQ(retrieves.size(), 1u);
    EXPECT_EQ(retrieves[0].Topic.Action, "retrieve");
    EXPECT_EQ(retrieves[0].Path, "/");
}

TEST_F(DispatchTest, DesiredPropertiesOfEachFeatureByPath) {
    struct Case {
        std::string path;
        std::string value;
        // Halvorn's change as {path, value}, or none.
        std::optional<std::pair<std::string, std::string>> halvorn;
    };
    const std::vector<Case> cases = {
        {"/features/Halvorn/desiredProperties", R"({"configuration":{"a":1}})",
         std::make_pair("", R"({"configuration":{"a":1}})")},
        {"/features/Halvorn", R"({"desiredProperties":{"x":1},"properties":{}})", std::make_pair("", R"({"x":1})")},
        {"/features", R"({"Halvorn":{"desiredProperties":{"y":2}}})", std::make_pair("", R"({"y":2})")},
        {"/", R"({"features":{"Halvorn":{"desiredProperties":{"z":3}}}})", std::make_pair("", R"({"z":3})")},
        // A member directly below the desired properties: nothing for anybody.
        {"/features/Halvorn/desiredProperties/configuration", R"({"a":1})", std::nullopt},
        {"/features/Halvorn/desiredProperties/configuration/uplinks/u1", R"({"b":2})",
         std::make_pair("configuration/uplinks/u1", R"({"b":2})")},
        // Another feature whose id begins with this one's: none of its changes reach Halvorn.
        {"/features/Halvorn2/desiredProperties", R"({"w":1})", std::nullopt},
        {"/features/Halvorn2", R"({"desiredProperties":{"w":1}})", std::nullopt},
        {"/features/Halvorn2/desiredProperties/configuration/x", "1", std::nullopt},
        {"/features/Halvorn/properties", R"({"status":{}})", std::nullopt},
    };
    int revision = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        features.calls.clear();
        f.Deliver(CommandTopic("modified"), modified(c.path, c.value, revision++));
        auto got = features.Of("desired", "Halvorn");
        if (!c.halvorn) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].action, "modified");
        EXPECT_EQ(got[0].path, c.halvorn->first);
        EXPECT_EQ(got[0].value, c.halvorn->second);
    }
    EXPECT_TRUE(f.HasLine(LogLevel::Info, "DesiredProperties not yet available"));
}

TEST_F(DispatchTest, DefinitionsOfEachFeatureByPath) {
    struct Case {
        std::string path;
        std::string value;
        std::optional<std::vector<std::string>> halvorn;  // none: the definition callback is not called
    };
    const std::vector<Case> cases = {
        {"/features/Halvorn/definition", R"(["x:y:1","x:z:2"])", std::vector<std::string>{"x:y:1", "x:z:2"}},
        {"/features/Halvorn/definition", R"({"not":"a list"})", std::vector<std::string>{}},
        {"/features/Halvorn", R"({"definition":["d:e:3"]})", std::vector<std::string>{"d:e:3"}},
        {"/features/Halvorn", R"({"properties":{}})", std::vector<std::string>{}},
        {"/", R"({"features":{"Halvorn":{"definition":"single:1"}}})", std::vector<std::string>{"single:1"}},
        {"/features/Halvorn/desiredProperties", R"({})", std::nullopt},
    };
    int revision = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.value);
        features.calls.clear();
        f.Deliver(CommandTopic("modified"), modified(c.path, c.value, revision++));
        auto got = features.Of("definition", "Halvorn");
        if (!c.halvorn) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].definition, *c.halvorn);
    }
}

TEST_F(DispatchTest, LiveMessageReachesItsFeatureWithAResponseFunction) {
    std::vector<std::string> subjects;
    std::vector<std::string> values;
    ResponseFunc kept;
    f.connector->SubscribeForMessages(
        "Tovrel", [&](const std::string& subject, const std::string& value, const ResponseFunc& respond) {
            subjects.push_back(subject);
            values.push_back(value);
            respond(200, R"({"ok":true})");
            kept = respond;
        });
    const std::string live = "ns/gw:OnvifUplinkService/things/live/messages/startSynchronization";
    f.Deliver(CommandTopic("startSynchronization"),
              envelope(live, "/features/Tovrel/inbox/messages/startSynchronization", R"({"a":1})"));
    ASSERT_EQ(subjects, std::vector<std::string>{"startSynchronization"});
    EXPECT_EQ(values, std::vector<std::string>{R"({"a":1})"});
    auto replies = f.client->PublicationsTo("command//");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].topic, "command//ns:gw:OnvifUplinkService/res/c1/200");
    auto reply = dittoprotocol::ParseDittoPayload(replies[0].payload);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->Topic.Namespace, "ns");
    EXPECT_EQ(reply->Topic.ThingID, kServiceThing);
    EXPECT_EQ(reply->Path, "/features/Tovrel/outbox/messages/startSynchronization");
    EXPECT_EQ(reply->Value, R"({"ok":true})");
    EXPECT_EQ(reply->Headers.ContentType, "application/json");

    // Kept and called later from another task, with an empty body: a reply without value.
    base::WaitGroup wg;
    base::Go(wg, [&] { kept(204, ""); });
    wg.Wait();
    f.Run();
    replies = f.client->PublicationsTo("command//");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].topic, "command//ns:gw:OnvifUplinkService/res/c1/204");
    reply = dittoprotocol::ParseDittoPayload(replies[1].payload);
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply->Value.empty());
    EXPECT_TRUE(reply->Headers.ContentType.empty());

    // A correlation id that would change the reply topic's levels gets no reply.
    std::string badCorr = envelope(live, "/features/Tovrel/inbox/messages/x", "1");
    badCorr.replace(badCorr.find("\"c1\""), 4, "\"a/+\"");
    f.Deliver(CommandTopic("x"), badCorr);
    EXPECT_TRUE(f.HasLine(LogLevel::Warn, "Reply dropped: correlation-id 'a/+' cannot stand in a reply topic"));
    EXPECT_EQ(f.client->PublicationsTo("command//").size(), 2u);

    // Short and foreign paths reach nobody and get no reply.
    f.Deliver(CommandTopic("x"), envelope(live, "/features/Tovrel/inbox", "1"));
    EXPECT_TRUE(f.HasLineContaining(LogLevel::Warn, "unexpected path '/features/Tovrel/inbox' (expected 6 path"));
    f.Deliver(CommandTopic("x"), envelope(live, "/features/Tovrel/outbox/messages/x", "1"));
    f.Deliver(CommandTopic("x"), envelope(live, "/features/Other/inbox/messages/x", "1"));
    EXPECT_EQ(subjects.size(), 2u);
    EXPECT_EQ(f.client->PublicationsTo("command//").size(), 2u);
}

TEST_F(DispatchTest, AcknowledgementsFreeThePropertiesSlot) {
    struct Case {
        std::string subject;
        int status;
        bool acknowledges;
    };
    const std::vector<Case> cases = {
        {"merge-response", 204, true},
        {"errors-response", 412, true},
        {"errors-response", 404, true},
        {"errors-response", 500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject + " " + std::to_string(c.status));
        f.client->ClearRecords();
        ASSERT_FALSE(f.connector->SetProperties("Halvorn", R"({"n":1})"));
        ASSERT_FALSE(f.connector->SetProperties("Halvorn", R"({"n":2})"));
        f.Run();
        auto sent = f.Envelopes(kEventTopic);
        ASSERT_EQ(sent.size(), 1u);
        const std::string corr = sent[0].Headers.CorrelationId;
        std::string answer = R"({"topic":"ns/gw:OnvifUplinkService/things/twin/)" +
                             std::string(c.subject == "merge-response" ? "commands/merge" : "errors") +
                             R"(","headers":{"correlation-id":")" + corr + R"("},"path":"/","status":)" +
                             std::to_string(c.status) + "}";
        f.Deliver(CommandTopic(c.subject), answer);
        sent = f.Envelopes(kEventTopic);
        ASSERT_EQ(sent.size(), c.acknowledges ? 2u : 1u);
        if (c.acknowledges) {
            EXPECT_EQ(sent[1].Value, R"({"n":2})");
            // Leave the feature idle for the next case.
            answer.replace(answer.find(corr), corr.size(), sent[1].Headers.CorrelationId);
            f.Deliver(CommandTopic(c.subject), answer);
        }
    }
    // A merge-response for nothing in flight warns and still flushes what waits.
    f.Deliver(
        CommandTopic("merge-response"),
        R"({"topic":"ns/gw:OnvifUplinkService/things/twin/commands/merge","headers":{"correlation-id":"zz"},"path":"/"})");
    EXPECT_TRUE(f.HasLine(LogLevel::Warn, "No cache found for corrId 'zz'"));
    EXPECT_TRUE(f.HasLineContaining(LogLevel::Warn, "Waiting for response of inFlight message"));
}

}  // namespace
}  // namespace kelvane::mqttconnector
