// The uplink feature, the uplink service with real uplink connections and the heartbeat on the real connector:
// a desired configuration handled on the dispatcher stops an uplink, whose loop reports while the connector's
// outbound queue is full. The dispatcher waits for that loop; the loop's reports must still get through.

#include <gtest/gtest.h>

#include <atomic>

#include "base/chan.h"
#include "base/task.h"
#include "internal/mqttconnector/mqtt_edge_connector.h"
#include "internal/mqttconnector/testing/test_fixture.h"
#include "internal/mqttconnector/testing/connector_peer.h"
#include "internal/mqttconnector/testing/fake_mqtt_client.h"
#include "internal/uplinkservice/testing/fakes.h"
#include "internal/uplinkservice/uplink_service.h"
#include "internal/uplinkservicething/features/uplinkfeature/uplink_feature.h"
#include "internal/uplinkservicething/testing/fake_connector.h"
#include "internal/uplinkservicething/uplink_service_thing.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using uplinkservicething::testing::WaitUntil;

std::string desiredEvent(const std::string& value, int revision) {
    return R"({"topic":"ns/gw:OnvifUplinkService/things/twin/events/modified","headers":{},)"
           R"("path":"/features/Halvorn/desiredProperties","value":)" +
           value + R"(,"revision":)" + std::to_string(revision) + "}";
}

TEST(DispatcherWait, StoppingAnUplinkFromTheDispatcherWhileSixteenPublicationsArePending) {
    auto client = std::make_shared<mqttconnector::testing::FakeMqttClient>();
    auto connector = mqttconnector::NewMqttEdgeConnector(client, {"OnvifUplinkService", "quorl-ous"},
                                                         logging::NewLogger("MqttConnector"));
    mqttconnector::testing::ConnectorPeer peer(*connector);
    // A feature subscribed before the uplink feature, so its callback runs first for a change of both: it fills
    // the outbound queue from another task, as the heartbeat and the uplinks' reports do, and waits for it.
    std::atomic<std::size_t> pendingBefore{0};
    connector->Subscribe(
        "Gate", nullptr, [&](const std::string&, const std::string&, const std::string&, const std::string&) {
            base::Chan<base::Unit> done(1);
            base::Go([&, done]() mutable {
                for (int i = 0; i < 24; ++i) {
                    (void)connector->PublishGateway("modify", "features/x/properties", std::to_string(i));
                }
                done.Send({});
            });
            done.RecvFor(20s);
            pendingBefore = peer.Outbound();
        });
    auto feature = uplinkfeature::NewUplinkFeature(connector);
    auto thing = uplinkservicething::NewUplinkServiceThing({feature});
    auto realm = std::make_shared<uplinkservice::testing::FakeRealm>();
    realm->SetRecord("https://realm.test/r", {"https://realm.test/r/jwks", "https://realm.test/r/auth"});
    auto clock = std::make_shared<base::FakeClock>();
    auto svc = uplinkservice::NewUplinkService(
        connector, feature, nullptr, nullptr, thing,
        {uplinkservice::WithTargets({{"kxm", *base::Url::Parse("http://127.0.0.1:1")}}),
         uplinkservice::WithRealmConfig(realm),
         uplinkservice::WithConnectionOptions(
             {uplinkservice::WithBackoffUnit(5ms),
              uplinkservice::WithJwtResolverFactory([](const std::optional<model::Rules>& rules) {
                  return std::make_shared<uplinkservice::testing::FakeResolver>(
                      std::make_shared<uplinkservice::testing::FakeResolver::Tokens>(), std::make_shared<std::mutex>(),
                      rules);
              })}),
         uplinkservice::WithHeartbeatOptions({devicehealth::WithClock(clock)})});
    ASSERT_TRUE(svc.ok()) << svc.error().Text();
    (*svc)->Start();

    connector->Connect();
    ASSERT_TRUE(WaitUntil([&] { return client->Subscriptions().size() == 1; }));
    client->Deliver(mqttconnector::kStatusTopic, mqttconnector::kConnectedTrue);
    client->Deliver(mqttconnector::kResponseTopic, mqttconnector::kThingResponse);
    ASSERT_TRUE(WaitUntil([&] { return connector->ConnectionState(); }));

    // One running uplink whose loop keeps dialling a closed port and reporting.
    client->Deliver(mqttconnector::CommandTopic("modified"),
                    desiredEvent(R"({"configuration":{"u1":{"enabled":true,"remoteAddress":"https://127.0.0.1:1",)"
                                 R"("access":{"realm":"https://realm.test/r"}}}})",
                                 1));
    ASSERT_TRUE(WaitUntil([&] { return (*svc)->ConnectionIDs() == std::vector<std::string>{"u1"}; }));
    ASSERT_TRUE(WaitUntil([&] { return !client->PublicationsTo("event/t1/ns:gw:OnvifUplinkService").empty(); }));

    // One change of both features: the uplink is removed on the dispatcher, which waits for its loop, while the
    // queue holds the other task's publications; the loop reports as it ends.
    client->Deliver(mqttconnector::CommandTopic("modified"),
                    R"({"topic":"ns/gw:OnvifUplinkService/things/twin/events/modified","headers":{},)"
                    R"("path":"/features","value":{"Gate":{"desiredProperties":{"x":1}},)"
                    R"("Halvorn":{"desiredProperties":{"configuration":{}}}},"revision":2})");
    EXPECT_TRUE(WaitUntil([&] { return (*svc)->ConnectionIDs().empty(); }, 30s))
        << "the dispatcher and the uplink's loop wait for each other";
    EXPECT_GE(pendingBefore.load(), 16u);
    // Everything queued goes out afterwards, the removed uplink's last report among it.
    EXPECT_TRUE(WaitUntil([&] { return client->PublicationsTo("event/t1/ns:gw").size() >= 24; }));
    (*svc)->Stop();
    connector->Disconnect();
}

}  // namespace
}  // namespace kelvane
