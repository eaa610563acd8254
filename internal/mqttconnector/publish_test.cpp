// Publishing: topics and headers, requests and their answers, retries, and the dispatcher's outbound queue.

#include <gtest/gtest.h>

#include <atomic>

#include "base/task.h"
#include "internal/mqttconnector/testing/test_fixture.h"

namespace kelvane::mqttconnector {
namespace {

using logging::LogLevel;
using testing::Eventually;

std::string answerTo(const dittoprotocol::DittoPayload& request, const std::string& thing, int status,
                     const std::string& value = "") {
    std::string s = R"({"topic":"ns/)" + thing + R"(/things/twin/commands/)" + request.Topic.Action +
                    R"(","headers":{"correlation-id":")" + request.Headers.CorrelationId + R"("},"path":")" +
                    request.Path + R"(","status":)" + std::to_string(status);
    if (!value.empty()) {
        s += R"(,"value":)" + value;
    }
    return s + "}";
}

TEST(Publish, NothingIsQueuedBeforeTheGatewayIsKnown) {
    ConnectorFixture f;
    EXPECT_EQ(f.connector->SetProperties("A", "{}").Text(), "gatewayThingID unknown");
    EXPECT_EQ(f.connector->SetDefinition("A", {"x:y:1"}).Text(), "gatewayThingID unknown");
    EXPECT_EQ(f.connector->PublishGateway("modify", "/features/h", "{}").Text(), "GatewayID is empty");
    EXPECT_EQ(f.connector->PublishGatewayWithCallback("", "/features/h", "{}", nullptr).Text(), "GatewayID is empty");
    EXPECT_EQ(f.connector->EnableFeatureSynchronization("", true).Text(), "GatewayID is empty");
    f.Run();
    EXPECT_EQ(f.peer->Outbound(), 0u);
    EXPECT_TRUE(f.client->Publications().empty());
}

TEST(Publish, EnvelopesGoOnTheirTopicsWithTheirHeaders) {
    ConnectorFixture f;
    f.Establish();
    ASSERT_FALSE(f.connector->SetProperties("Halvorn", R"({"status":"ok"})"));
    ASSERT_FALSE(f.connector->SetDefinition("Halvorn", {"a:b:1", "c:d:2"}));
    ASSERT_FALSE(f.connector->PublishGateway("modify", "/features/DeviceHealth/properties", R"({"beat":1})"));
    ASSERT_FALSE(f.connector->EnableFeatureSynchronization("ns:gw:OnvifUplinkService", true));
    EXPECT_EQ(f.connector->EnableFeatureSynchronization("ns:gw:Other", true).Text(), "unknown thingID");
    EXPECT_EQ(f.connector->EnableFeatureSynchronization("nsX:gw:OnvifUplinkService", true).Text(), "unknown thingID");
    ASSERT_FALSE(f.connector->EnableFeatureSynchronization("", false));  // disabling sends nothing
    f.Run();

    auto thing = f.Envelopes(kEventTopic);
    ASSERT_EQ(thing.size(), 3u);
    EXPECT_EQ(thing[0].Topic.JsonToken(), R"("ns/gw:OnvifUplinkService/things/twin/commands/merge")");
    EXPECT_EQ(thing[0].Path, "/features/Halvorn/properties");
    EXPECT_EQ(thing[0].Value, R"({"status":"ok"})");
    EXPECT_EQ(thing[0].Headers.ContentType, "application/merge-patch+json");
    EXPECT_EQ(thing[0].Headers.ReplyTo, "command/t1");
    EXPECT_EQ(thing[0].Headers.ResponseRequired, dittoprotocol::ConditionalBool::True);
    EXPECT_EQ(thing[0].Headers.CorrelationId.size(), 36u);
    // A definition asks for no answer.
    EXPECT_EQ(thing[1].Path, "/features/Halvorn/definition");
    EXPECT_EQ(thing[1].Value, R"(["a:b:1","c:d:2"])");
    EXPECT_TRUE(thing[1].Headers.CorrelationId.empty());
    EXPECT_EQ(thing[2].Topic.Action, "retrieve");
    EXPECT_EQ(thing[2].Path, "/");
    EXPECT_TRUE(f.HasLine(LogLevel::Info, "Retrieve thing: ns:gw:OnvifUplinkService"));

    // The gateway thing gets a merge whatever the action says.
    auto gateway = f.client->PublicationsTo("event/t1/ns:gw");
    ASSERT_EQ(gateway.size(), 4u);
    EXPECT_EQ(gateway[2].topic, "event/t1/ns:gw");
    auto merge = dittoprotocol::ParseDittoPayload(gateway[2].payload);
    ASSERT_TRUE(merge.ok());
    EXPECT_EQ(merge->Topic.Action, "merge");
    EXPECT_EQ(merge->Path, "/features/DeviceHealth/properties");

    // Properties that are not JSON are refused at once instead of blocking the feature's slot.
    EXPECT_TRUE(f.connector->SetProperties("Halvorn", "{not json"));
}

TEST(Publish, WithoutTenantTheTopicHasAnEmptyLevelAndNoReplyTo) {
    ConnectorFixture f;
    f.client->SetConnected(true);
    f.Run();
    f.Deliver(kStatusTopic, kConnectedTrue);
    f.Deliver(kResponseTopic, R"({"deviceId":"ns:gw"})");
    auto writes = f.Envelopes("event//ns:gw");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(writes[0].Headers.ReplyTo.empty());
    EXPECT_TRUE(f.HasLine(LogLevel::Warn, "AWS IoT Core based stack requires TenantId"));
}

TEST(Publish, FailedPropertiesPublicationIsSentAgainAtTheNextTick) {
    ConnectorFixture f;
    f.Establish();
    f.client->FailNext("Publish:" + std::string(kEventTopic), base::Error::New("not connected"));
    ASSERT_FALSE(f.connector->SetProperties("Halvorn", R"({"n":1})"));
    f.Run();
    EXPECT_TRUE(f.HasLine(LogLevel::Error,
                          std::string("Could not publish topic: '") + kEventTopic + "', err: 'not connected'"));
    f.Advance(std::chrono::seconds(30));
    auto sent = f.Envelopes(kEventTopic);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Headers.CorrelationId, sent[1].Headers.CorrelationId);
}

TEST(Publish, GatewayServicesWriteIsRepeatedAfterAFailureStatus) {
    ConnectorFixture f;
    f.client->SetConnected(true);
    f.Run();
    f.Deliver(kStatusTopic, kConnectedTrue);
    f.Deliver(kResponseTopic, kThingResponse);
    auto writes = f.Envelopes("event/t1/ns:gw");
    ASSERT_EQ(writes.size(), 1u);

    f.Deliver(CommandTopic("errors-response"), answerTo(writes[0], "gw", 500));
    EXPECT_TRUE(f.HasLine(LogLevel::Error,
                          "Error writing 'quorl-ous' to GatewayServices: status 500 (attempt 1). Retry in 20s"));
    ASSERT_TRUE(Eventually([&] { return f.clock->Waiters() >= 2; }));  // the ticker and the retry timer
    f.clock->Advance(std::chrono::seconds(19));
    f.Run();
    EXPECT_EQ(f.Envelopes("event/t1/ns:gw").size(), 1u);
    f.clock->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return f.peer->Outbound() == 1; }));
    f.Run();
    writes = f.Envelopes("event/t1/ns:gw");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes[1].Headers.CorrelationId, writes[0].Headers.CorrelationId);

    // 412 counts as done.
    f.Deliver(CommandTopic("errors-response"), answerTo(writes[1], "gw", 412));
    EXPECT_TRUE(
        f.HasLine(LogLevel::Info, "Write 'quorl-ous' to GatewayServices succeeded with status 412 on attempt 2"));
    f.Advance(std::chrono::seconds(60));
    EXPECT_EQ(f.Envelopes("event/t1/ns:gw").size(), 2u);
}

TEST(Publish, UnansweredRequestsAreForgottenAfterTheExpiry) {
    ConnectorFixture f(true, {WithResponseHandlerExpiry(std::chrono::minutes(10))});
    f.Establish();
    int called = 0;
    ASSERT_FALSE(f.connector->PublishGatewayWithCallback("", "/features/x/properties", "{}", [&](int) { ++called; }));
    f.Run();
    auto sent = f.Envelopes("event/t1/ns:gw");
    ASSERT_EQ(sent.size(), 1u);
    // With the gateway-services write of the start, also unanswered.
    EXPECT_EQ(f.peer->ResponseHandlers(), 2u);
    for (int i = 0; i < 19; ++i) {
        f.Advance(std::chrono::seconds(30));
    }
    EXPECT_EQ(f.peer->ResponseHandlers(), 2u);
    f.Advance(std::chrono::seconds(30));
    EXPECT_EQ(f.peer->ResponseHandlers(), 0u);
    EXPECT_TRUE(f.HasLine(LogLevel::Warn, "No response for corrId '" + sent[0].Headers.CorrelationId +
                                              "' within 10m0s - response handler dropped"));
    // A late answer finds nobody and calls nothing.
    f.Deliver(CommandTopic("merge-response"), answerTo(sent[0], "gw", 204));
    EXPECT_EQ(called, 0);
}

// Get blocks its caller, so the dispatcher runs on its own task here.
TEST(Publish, GetWaitsForItsAnswer) {
    ConnectorFixture f(false, {WithGetTimeout(std::chrono::seconds(30))});
    f.connector->Connect();
    ASSERT_TRUE(Eventually([&] { return f.client->Subscriptions().size() == 1; }));
    f.client->Deliver(kStatusTopic, kConnectedTrue);
    f.client->Deliver(kResponseTopic, kThingResponse);
    ASSERT_TRUE(Eventually([&] { return f.connector->ConnectionState(); }));

    struct Case {
        std::string name;
        std::function<void(const dittoprotocol::DittoPayload& request)> peer;  // what the edge agent does
        std::function<void(const base::Result<GetResponse>&)> check;
    };
    const std::vector<Case> cases = {
        {"answer",
         [&](const dittoprotocol::DittoPayload& r) {
             EXPECT_EQ(r.Path, "/features/Tovrel/properties");
             f.client->Deliver(CommandTopic("retrieve-response"), answerTo(r, kServiceThing, 200, R"({"on":true})"));
         },
         [](const base::Result<GetResponse>& r) {
             ASSERT_TRUE(r.ok()) << r.error().Text();
             EXPECT_EQ(r->value, R"({"on":true})");
             EXPECT_EQ(r->status, 200);
         }},
        {"not found",
         [&](const dittoprotocol::DittoPayload& r) {
             f.client->Deliver(CommandTopic("errors-response"),
                               answerTo(r, kServiceThing, 404, R"({"error":"things:feature.notfound"})"));
         },
         [](const base::Result<GetResponse>& r) {
             ASSERT_TRUE(r.ok());
             EXPECT_EQ(r->status, 404);
         }},
        {"silence", [&](const dittoprotocol::DittoPayload&) { f.clock->Advance(std::chrono::seconds(30)); },
         [](const base::Result<GetResponse>& r) {
             ASSERT_FALSE(r.ok());
             EXPECT_EQ(r.error().Text(), "no response within 30s");
         }},
        {"publish fails", nullptr,
         [](const base::Result<GetResponse>& r) {
             ASSERT_FALSE(r.ok());
             EXPECT_EQ(r.error().Text(), "broker gone");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.client->ClearRecords();
        if (!c.peer) {
            f.client->FailNext("Publish", base::Error::New("broker gone"));
        }
        std::optional<base::Result<GetResponse>> result;
        base::WaitGroup wg;
        base::Go(wg, [&] { result.emplace(f.connector->Get("Tovrel", "/properties")); });
        if (c.peer) {
            ASSERT_TRUE(Eventually([&] { return f.Envelopes(kEventTopic).size() == 1; }));
            auto request = f.Envelopes(kEventTopic)[0];
            EXPECT_EQ(request.Topic.Action, "retrieve");
            ASSERT_TRUE(Eventually([&] { return f.clock->Waiters() >= 2; }));  // Get's timer is running
            c.peer(request);
        }
        wg.Wait();
        c.check(*result);
    }
}

// A feature callback on the dispatcher waits for a task that publishes while 16 publications are pending: the
// task must get through, or the dispatcher and the task would wait for each other for good.
TEST(Publish, CallbackOnTheDispatcherCanWaitForATaskThatPublishes) {
    ConnectorFixture f(false);
    std::atomic<std::size_t> pendingInCallback{0};
    std::atomic<bool> taskFinished{false};
    f.connector->Subscribe(
        "Halvorn", nullptr, [&](const std::string&, const std::string&, const std::string&, const std::string&) {
            base::Chan<base::Unit> done(1);
            base::Go([&, done]() mutable {
                for (int i = 0; i < 24; ++i) {
                    (void)f.connector->PublishGateway("modify", "/features/x/properties", std::to_string(i));
                }
                done.Send({});
            });
            // As an uplink being stopped from here would: wait for the task, with a bound only for the test.
            bool timedOut = false;
            done.RecvFor(std::chrono::seconds(20), &timedOut);
            taskFinished = !timedOut;
            pendingInCallback = f.peer->Outbound();
            // The dispatcher's own publications from here never wait either.
            for (int i = 0; i < 20; ++i) {
                (void)f.connector->SetDefinition("Halvorn", {"d:" + std::to_string(i)});
            }
        });
    f.connector->Connect();
    ASSERT_TRUE(Eventually([&] { return f.client->Subscriptions().size() == 1; }));
    f.client->Deliver(kStatusTopic, kConnectedTrue);
    f.client->Deliver(kResponseTopic, kThingResponse);
    ASSERT_TRUE(Eventually([&] { return f.connector->ConnectionState(); }));
    ASSERT_TRUE(Eventually([&] { return f.client->PublicationsTo("event/t1/ns:gw").size() == 1; }));
    f.client->ClearRecords();

    f.client->Deliver(CommandTopic("modified"),
                      R"({"topic":"ns/gw:OnvifUplinkService/things/twin/events/modified","headers":{},)"
                      R"("path":"/features/Halvorn/desiredProperties","value":{},"revision":1})");
    ASSERT_TRUE(Eventually([&] { return f.client->PublicationsTo("event/t1/").size() == 44; }));
    EXPECT_TRUE(taskFinished);
    EXPECT_GE(pendingInCallback.load(), 16u);
}

// Outside the callbacks the queue is bounded: senders wait while 16 publications are pending.
TEST(Publish, SendersWaitWhileTheQueueIsFull) {
    ConnectorFixture f(false);
    f.connector->Connect();
    ASSERT_TRUE(Eventually([&] { return f.client->Subscriptions().size() == 1; }));
    f.client->Deliver(kStatusTopic, kConnectedTrue);
    f.client->Deliver(kResponseTopic, kThingResponse);
    ASSERT_TRUE(Eventually([&] { return f.client->PublicationsTo("event/t1/ns:gw").size() == 1; }));
    f.client->ClearRecords();
    f.client->Hold();
    std::atomic<int> sent{0};
    base::WaitGroup wg;
    base::Go(wg, [&] {
        for (int i = 0; i < 30; ++i) {
            (void)f.connector->PublishGateway("", "/features/x/properties", "1");
            ++sent;
        }
    });
    // One taken by the held client, 16 waiting, the sender blocked on the next. The one taken reaches the client
    // a moment after it left the queue; held there, no second one follows it.
    ASSERT_TRUE(Eventually([&] { return f.peer->Outbound() == 16 && sent == 17; }));
    EXPECT_TRUE(Eventually([&] { return f.client->Publications().size() == 1u; }));
    EXPECT_EQ(sent.load(), 17);
    f.client->Release();
    wg.Wait();
    EXPECT_TRUE(Eventually([&] { return f.client->Publications().size() == 30; }));
}

}  // namespace
}  // namespace kelvane::mqttconnector
