// Inbound dispatch over arbitrary MQTT messages: the input's first line is the topic, the rest the payload.
// The connector is established once, with features that answer live messages, and then fed message by message,
// with one tick of its clock after each.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "internal/mqttconnector/mqtt_edge_connector.h"
#include "internal/mqttconnector/testing/connector_peer.h"
#include "internal/mqttconnector/testing/fake_mqtt_client.h"

namespace {

using namespace kelvane;

class discardLogger : public logging::Logger {
  public:
    void Log(logging::LogLevel, const logging::AdditionalLogInfo&, const logging::MessageFn& text) const override {
        (void)text();  // the lines are formatted as they would be
    }
};

struct harness {
    harness() {
        connector = mqttconnector::NewMqttEdgeConnector(
            client, {"OnvifUplinkService", "quorl-ous"}, std::make_shared<discardLogger>(),
            {mqttconnector::WithClock(clock), mqttconnector::testing::WithManualDispatcher()});
        peer = std::make_unique<mqttconnector::testing::ConnectorPeer>(*connector);
        auto noDef = [](const std::string&, const std::string&, const std::vector<std::string>&) {};
        auto noDesired = [](const std::string&, const std::string&, const std::string&, const std::string&) {};
        connector->Subscribe("Halvorn", noDef, noDesired);
        connector->Subscribe("Tovrel", noDef, noDesired);
        connector->SubscribeForMessages(
            "Tovrel", [](const std::string&, const std::string& value, const mqttconnector::ResponseFunc& respond) {
                respond(200, value);
            });
        client->SetConnected(true);
        peer->RunPending();
        peer->Inbound("edge/connection/remote/status", R"({"connected":true})");
        peer->Inbound("edge/thing/response", R"({"deviceId":"ns:gw","tenantId":"t"})");
        peer->RunPending();
    }
    std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
    std::shared_ptr<mqttconnector::testing::FakeMqttClient> client =
        std::make_shared<mqttconnector::testing::FakeMqttClient>();
    std::shared_ptr<mqttconnector::MqttEdgeConnector> connector;
    std::unique_ptr<mqttconnector::testing::ConnectorPeer> peer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static harness* h = new harness();
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t nl = input.find('\n');
    std::string topic = input.substr(0, nl);
    std::string payload = nl == std::string::npos ? std::string() : input.substr(nl + 1);
    h->peer->Inbound(topic, payload);
    h->peer->RunPending();
    // A tick per input: retries, flushes and the expiry of unanswered requests run too.
    h->clock->Advance(std::chrono::seconds(30));
    h->peer->RunPending();
    h->client->ClearRecords();
    // Properties keep the cache and the handler registry busy alongside the messages.
    if (size % 7 == 0) {
        (void)h->connector->SetProperties("Halvorn", R"({"n":1})");
        h->peer->RunPending();
    }
    return 0;
}
