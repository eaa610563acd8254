// The connection steps with the edge agent, on a connector over the in-memory client.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/task.h"
#include "internal/mqttconnector/testing/test_fixture.h"

namespace kelvane::mqttconnector {
namespace {

using logging::LogLevel;
using testing::Eventually;

// Status notifications run on tasks of their own: a recorder to wait on.
struct StatusRecorder {
    void Attach(MqttEdgeConnector& c) {
        c.OnConnectionStateChanged([this](bool v) {
            std::lock_guard lock(mu);
            values.push_back(v);
        });
    }
    std::vector<bool> Values() {
        std::lock_guard lock(mu);
        return values;
    }
    bool WaitFor(std::size_t n) {
        return Eventually([&] { return Values().size() >= n; });
    }
    std::mutex mu;
    std::vector<bool> values;
};

TEST(Connector, StartSequenceUpToTheEstablishedCloudConnection) {
    ConnectorFixture f;
    StatusRecorder status;
    status.Attach(*f.connector);

    f.client->SetConnected(true);
    f.Run();
    EXPECT_EQ(f.client->Subscriptions(), std::vector<std::string>{"edge/#"});
    EXPECT_EQ(f.peer->Internal(), MQTT_CLIENT_CONNECTED | EDGE_TOPIC_SUBSCRIBED);

    f.Deliver(kStatusTopic, kConnectedTrue);
    auto requests = f.client->PublicationsTo("edge/thing/request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].payload, "{}");
    EXPECT_TRUE(f.HasLine(LogLevel::Info, "Connection message: Connected: true, timestamp: '1', cause: ''"));
    EXPECT_FALSE(f.connector->ConnectionState());

    f.Deliver(kResponseTopic, kThingResponse);
    EXPECT_TRUE(f.connector->ConnectionState());
    EXPECT_EQ(f.peer->Tenant(), "t1");
    EXPECT_TRUE(f.HasLine(LogLevel::Info, "GatewayThingID changed to: ns:gw"));
    EXPECT_EQ(f.client->Subscriptions(), (std::vector<std::string>{"edge/#", "command//+/req/#"}));
    EXPECT_EQ(f.peer->Internal(), 63u);  // every step but ADD_TO_GATEWAY_SERVICES

    // The service thing registers itself in the gateway's services, asking for an answer.
    auto writes = f.Envelopes("event/t1/ns:gw");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(f.client->PublicationsTo("event/t1/ns:gw")[0].topic, "event/t1/ns:gw");
    EXPECT_EQ(writes[0].Path, "/features/GatewayServices/properties/quorl-ous");
    EXPECT_EQ(writes[0].Value, R"({"id":"ns:gw:OnvifUplinkService"})");
    EXPECT_EQ(writes[0].Headers.ReplyTo, "command/t1");
    EXPECT_EQ(writes[0].Headers.ResponseRequired, dittoprotocol::ConditionalBool::True);
    EXPECT_FALSE(writes[0].Headers.CorrelationId.empty());

    ASSERT_TRUE(status.WaitFor(1));
    EXPECT_EQ(status.Values(), std::vector<bool>{true});
}

TEST(Connector, RepeatedEdgeStatusStillRequestsTheGatewayAgain) {
    ConnectorFixture f;
    f.Establish();
    f.Deliver(kStatusTopic, kConnectedTrue);
    EXPECT_TRUE(f.HasLine(LogLevel::Info, "Skip already set state transition: EDGE_AGENT_CONNECTED, external: true"));
    EXPECT_EQ(f.client->PublicationsTo("edge/thing/request").size(), 1u);
}

TEST(Connector, UnansweredGatewayRequestIsRepeatedOnEveryTick) {
    ConnectorFixture f;
    f.client->SetConnected(true);
    f.Run();
    f.Deliver(kStatusTopic, kConnectedTrue);
    ASSERT_EQ(f.client->PublicationsTo("edge/thing/request").size(), 1u);
    f.Advance(std::chrono::seconds(30));
    f.Advance(std::chrono::seconds(30));
    EXPECT_EQ(f.client->PublicationsTo("edge/thing/request").size(), 3u);
    EXPECT_TRUE(f.HasLine(LogLevel::Warn, "No answer to edge/thing/request yet - requesting again"));
    f.Deliver(kResponseTopic, kThingResponse);
    EXPECT_TRUE(f.connector->ConnectionState());
    f.Advance(std::chrono::seconds(30));
    EXPECT_EQ(f.client->PublicationsTo("edge/thing/request").size(), 3u);
}

TEST(Connector, GatewayIdBeforeTheEdgeAgentIsStoredButDoesNotEstablish) {
    ConnectorFixture f;
    StatusRecorder status;
    status.Attach(*f.connector);
    f.client->SetConnected(true);
    f.Run();
    f.Deliver(kResponseTopic, kThingResponse);
    EXPECT_TRUE(f.HasLineContaining(LogLevel::Warn, "Skip unexpected state transition: GATEWAY_THING_ID_KNOWN"));
    EXPECT_FALSE(f.connector->ConnectionState());
    // The id was new: subscribers hear the current value, and the subscription and the write happen anyway.
    ASSERT_TRUE(status.WaitFor(1));
    EXPECT_EQ(status.Values(), std::vector<bool>{false});
    EXPECT_EQ(f.client->Subscriptions().back(), "command//+/req/#");
    EXPECT_EQ(f.client->PublicationsTo("event/t1/ns:gw").size(), 1u);
}

TEST(Connector, MalformedEdgeResponsesAreIgnored) {
    struct Case {
        std::string payload;
        std::string warn;  // part of the Warn line, or "" when the response is not JSON (Error and retry)
    };
    const std::vector<Case> cases = {
        {R"({"deviceId":"nocolon","tenantId":"t"})", "missing namespace or thingID in gatewayThingID 'nocolon'"},
        {R"({"deviceId":"a:b:c","tenantId":"t"})", "unexpected third element 'c' in gatewayThingID: 'a:b:c'"},
        // Parts that would break the topics they end up in.
        {R"({"deviceId":"ns:g/w","tenantId":"t"})", "malformed namespace or thingID in gatewayThingID 'ns:g/w'"},
        {R"({"deviceId":"ns:#","tenantId":"t"})", "malformed namespace or thingID in gatewayThingID 'ns:#'"},
        {R"({"deviceId":":gw","tenantId":"t"})", "malformed namespace or thingID"},
        {R"({"deviceId":"ns:gw","tenantId":"t/+"})", "Ignoring malformed tenantId 't/+'"},
        {"not json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        ConnectorFixture f;
        f.client->SetConnected(true);
        f.Run();
        f.Deliver(kStatusTopic, kConnectedTrue);
        f.Deliver(kResponseTopic, c.payload);
        EXPECT_FALSE(f.connector->ConnectionState());
        EXPECT_EQ(f.client->Subscriptions(), std::vector<std::string>{"edge/#"});
        EXPECT_TRUE(f.client->PublicationsTo("event/").empty());
        if (c.warn.empty()) {
            EXPECT_TRUE(f.HasLineContaining(LogLevel::Error, "Could not parse message. Payload: 'not json'"));
            EXPECT_EQ(f.peer->LastFailedStep(), GATEWAY_THING_ID_KNOWN);
            // The tick asks again.
            f.Advance(std::chrono::seconds(30));
            EXPECT_EQ(f.client->PublicationsTo("edge/thing/request").size(), 2u);
        } else {
            EXPECT_TRUE(f.HasLineContaining(LogLevel::Warn, c.warn));
            EXPECT_EQ(f.peer->LastFailedStep(), 0u);
        }
    }
}

TEST(Connector, FailedStepIsRetriedOnEveryTickUntilItSucceeds) {
    struct Case {
        std::string failOp;
        internalState step;
        std::function<void(ConnectorFixture&)> reach;  // runs the start sequence until the failing step
        std::function<bool(ConnectorFixture&)> done;   // the step has succeeded at last
    };
    auto connected = [](ConnectorFixture& f) {
        f.client->SetConnected(true);
        f.Run();
    };
    auto edgeUp = [connected](ConnectorFixture& f) {
        connected(f);
        f.Deliver(kStatusTopic, kConnectedTrue);
    };
    const std::vector<Case> cases = {
        {"Connect", MQTT_CLIENT_CONNECTED, [](ConnectorFixture& f) { f.peer->HandleConnect(); },
         [](ConnectorFixture& f) { return f.client->Connects() == 3 && !f.client->Subscriptions().empty(); }},
        {"Subscribe:edge/#", EDGE_TOPIC_SUBSCRIBED, connected,
         [](ConnectorFixture& f) { return f.client->Subscriptions() == std::vector<std::string>{"edge/#"}; }},
        {"Publish:edge/thing/request", EDGE_TOPICS_REQUESTED, edgeUp,
         [](ConnectorFixture& f) { return f.client->PublicationsTo("edge/thing/request").size() == 3; }},
        {"Subscribe:command//+/req/#", GATEWAY_THINGS_SUBSCRIBED,
         [edgeUp](ConnectorFixture& f) {
             edgeUp(f);
             f.Deliver(kResponseTopic, kThingResponse);
         },
         // Subscribed at last, and then the gateway-services write.
         [](ConnectorFixture& f) {
             return f.client->Subscriptions().back() == "command//+/req/#" &&
                    f.client->PublicationsTo("event/t1/ns:gw").size() == 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failOp);
        ConnectorFixture f;
        f.client->FailNext(c.failOp, base::Error::New("refused"), 2);
        c.reach(f);
        EXPECT_EQ(f.peer->LastFailedStep(), c.step);
        EXPECT_TRUE(
            f.HasLine(LogLevel::Warn, "Connection failed at step: " + stateString(c.step, true) + ", err: refused"));
        // The first retry fails again, the second succeeds; each is announced, and then nothing is retried.
        f.Advance(std::chrono::seconds(30));
        EXPECT_FALSE(c.done(f));
        EXPECT_EQ(f.peer->LastFailedStep(), c.step);
        f.Advance(std::chrono::seconds(30));
        EXPECT_TRUE(c.done(f));
        EXPECT_EQ(f.peer->LastFailedStep(), 0u);
        auto warns = f.log->Texts(LogLevel::Warn);
        EXPECT_EQ(std::count(warns.begin(), warns.end(), "Retry last failed step: " + stateString(c.step, true)), 2);
    }
}

TEST(Connector, LostMqttConnectionComesBackOnlyAfterANewEdgeStatusAndResponse) {
    ConnectorFixture f;
    StatusRecorder status;
    status.Attach(*f.connector);
    f.Establish();
    ASSERT_TRUE(status.WaitFor(1));

    f.client->SetConnected(false);
    f.Run();
    ASSERT_TRUE(status.WaitFor(2));
    EXPECT_FALSE(f.connector->ConnectionState());
    EXPECT_TRUE(f.HasLine(LogLevel::Info, "Unsubscribing"));
    EXPECT_EQ(f.client->Unsubscriptions(), (std::vector<std::string>{"edge/#", "command//+/req/#"}));

    // Reconnected: subscribed again, but the cloud connection waits for the edge agent.
    f.client->SetConnected(true);
    f.Run();
    EXPECT_EQ(f.client->Subscriptions(), std::vector<std::string>{"edge/#"});
    EXPECT_FALSE(f.connector->ConnectionState());
    f.Deliver(kStatusTopic, kConnectedTrue);
    EXPECT_FALSE(f.connector->ConnectionState());
    std::size_t changedLines = f.log->Texts(LogLevel::Info).size();
    f.Deliver(kResponseTopic, kThingResponse);
    EXPECT_TRUE(f.connector->ConnectionState());
    // The same id: no change announced, but the command subscription and the write are made again.
    auto infos = f.log->Texts(LogLevel::Info);
    EXPECT_EQ(std::count(infos.begin() + static_cast<long>(changedLines), infos.end(),
                         std::string("GatewayThingID changed to: ns:gw")),
              0);
    EXPECT_EQ(f.client->Subscriptions().back(), "command//+/req/#");
    EXPECT_EQ(f.client->PublicationsTo("event/t1/ns:gw").size(), 1u);
    ASSERT_TRUE(status.WaitFor(3));
    EXPECT_EQ(status.Values(), (std::vector<bool>{true, false, true}));
}

TEST(Connector, EdgeAgentDisconnectClearsThePropertiesCache) {
    ConnectorFixture f;
    f.Establish();
    ASSERT_FALSE(f.connector->SetProperties("A", R"({"v":1})"));
    ASSERT_FALSE(f.connector->SetProperties("A", R"({"v":2})"));  // waits behind the first
    f.Run();
    ASSERT_EQ(f.client->PublicationsTo(kEventTopic).size(), 1u);

    f.Deliver(kStatusTopic, kConnectedFalse);
    EXPECT_FALSE(f.connector->ConnectionState());
    EXPECT_TRUE(f.HasLine(LogLevel::Info, "Clearing properties cache"));
    // Nothing of the old state is left to block the feature or to be sent.
    f.Advance(std::chrono::seconds(30));
    EXPECT_EQ(f.client->PublicationsTo(kEventTopic).size(), 1u);
    ASSERT_FALSE(f.connector->SetProperties("A", R"({"v":3})"));
    f.Run();
    EXPECT_EQ(f.client->PublicationsTo(kEventTopic).size(), 2u);
}

TEST(Connector, NewGatewayIdRestartsRevisionsAndEmptiesTheCache) {
    ConnectorFixture f;
    f.Establish();
    f.Deliver(
        CommandTopic("modified"),
        R"({"topic":"ns/gw:OnvifUplinkService/things/twin/events/modified","headers":{},"path":"/features/A/desiredProperties","value":{},"revision":9})");
    ASSERT_EQ(f.peer->Revision(), 9);
    f.Deliver(kResponseTopic, R"({"deviceId":"ns2:gw2","tenantId":"t2"})");
    EXPECT_EQ(f.peer->Revision(), 0);
    EXPECT_TRUE(f.HasLine(LogLevel::Info, "Clearing properties cache"));
    EXPECT_EQ(f.peer->Tenant(), "t2");
    EXPECT_EQ(f.client->PublicationsTo("event/t2/ns2:gw2").size(), 1u);
}

TEST(Connector, DisconnectFromAFeatureCallbackEndsTheDispatcher) {
    ConnectorFixture f(false);
    f.connector->Subscribe("Halvorn", nullptr,
                           [&](const std::string&, const std::string&, const std::string&, const std::string&) {
                               f.connector->Disconnect();
                           });
    f.connector->Connect();
    ASSERT_TRUE(Eventually([&] { return f.client->Subscriptions().size() == 1; }));
    f.client->Deliver(kStatusTopic, kConnectedTrue);
    f.client->Deliver(kResponseTopic, kThingResponse);
    ASSERT_TRUE(Eventually([&] { return f.client->Subscriptions().size() == 2; }));
    f.client->Deliver(CommandTopic("modified"),
                      R"({"topic":"ns/gw:OnvifUplinkService/things/twin/events/modified","headers":{},)"
                      R"("path":"/features/Halvorn/desiredProperties","value":{},"revision":1})");
    ASSERT_TRUE(Eventually([&] { return f.client->Disconnects() == 1; }));
    f.connector->Connect();  // the dispatcher has ended
    EXPECT_TRUE(f.HasLine(LogLevel::Warn, "Connect ignored: the connector was disconnected"));
}

// With the dispatcher on its own task: Connect and Disconnect hand over to it, and stopping leaves nothing.
TEST(Connector, DisconnectEndsEveryTaskAndLaterCallsReturn) {
    std::size_t baseline = base::RunningTasks();
    {
        ConnectorFixture f(false);
        StatusRecorder status;
        status.Attach(*f.connector);
        f.connector->Connect();
        ASSERT_TRUE(Eventually([&] { return f.client->Subscriptions().size() == 1; }));
        f.client->Deliver(kStatusTopic, kConnectedTrue);
        f.client->Deliver(kResponseTopic, kThingResponse);
        ASSERT_TRUE(Eventually([&] { return f.connector->ConnectionState(); }));
        ASSERT_TRUE(status.WaitFor(1));

        // A Get waiting for an answer that never comes, and a publisher stuck behind a held client.
        std::atomic<bool> getDone{false};
        base::WaitGroup wg;
        base::Go(wg, [&] {
            auto r = f.connector->Get("Tovrel", "/properties");
            EXPECT_FALSE(r.ok());
            EXPECT_EQ(r.error().Text(), "connector stopped");
            getDone = true;
        });
        // Its handler is registered before the request is published.
        ASSERT_TRUE(Eventually([&] { return f.client->PublicationsTo(kEventTopic).size() == 1; }));
        f.client->Hold();
        base::Go(wg, [&] {
            for (int i = 0; i < 40; ++i) {
                (void)f.connector->PublishGateway("modify", "/features/x/properties", "{}");
            }
        });
        ASSERT_TRUE(Eventually([&] { return f.peer->Outbound() == 16; }));
        base::Go(wg, [&] {
            // Released only once the dispatcher was told to quit (it is stuck in the held publication).
            ASSERT_TRUE(Eventually([&] { return f.log->Texts(LogLevel::Info).back() == "Disconnect"; }));
            f.client->Release();
        });
        f.connector->Disconnect();
        wg.Wait();
        EXPECT_TRUE(getDone);
        EXPECT_EQ(f.client->Disconnects(), 1);

        f.connector->Disconnect();  // harmless
        f.connector->Connect();     // finds no dispatcher and returns
        EXPECT_TRUE(f.HasLine(LogLevel::Warn, "Connect ignored: the connector was disconnected"));
    }
    EXPECT_TRUE(Eventually([&] { return base::RunningTasks() <= baseline; })) << base::RunningTasks();
}

}  // namespace
}  // namespace kelvane::mqttconnector
