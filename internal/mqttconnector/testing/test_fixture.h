#pragma once

// What the connector tests share: a connector over an in-memory client with a fake clock, and the edge agent's
// side of the start sequence.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "dittoprotocol/dittoprotocol.h"
#include "internal/mqttconnector/mqtt_edge_connector.h"
#include "internal/mqttconnector/testing/connector_peer.h"
#include "internal/mqttconnector/testing/fake_mqtt_client.h"
#include "logging/testing/recording_logger.h"

namespace kelvane::mqttconnector {

inline constexpr const char* kStatusTopic = "edge/connection/remote/status";
inline constexpr const char* kResponseTopic = "edge/thing/response";
inline constexpr const char* kConnectedTrue = R"({"connected":true,"timestamp":1,"cause":""})";
inline constexpr const char* kConnectedFalse = R"({"connected":false,"timestamp":2,"cause":"gone"})";
inline constexpr const char* kThingResponse = R"({"deviceId":"ns:gw","tenantId":"t1","policyId":"p"})";
// The service thing as topics and envelopes name it.
inline constexpr const char* kServiceThing = "gw:OnvifUplinkService";
inline constexpr const char* kEventTopic = "event/t1/ns:gw:OnvifUplinkService";

struct ConnectorFixture {
    explicit ConnectorFixture(bool manual = true, std::vector<Option> extra = {}) {
        std::vector<Option> opts = {WithClock(clock)};
        if (manual) {
            opts.push_back(testing::WithManualDispatcher());
        }
        opts.insert(opts.end(), extra.begin(), extra.end());
        connector = NewMqttEdgeConnector(client, ThingInfo{"OnvifUplinkService", "quorl-ous"}, log, opts);
        peer = std::make_unique<testing::ConnectorPeer>(*connector);
    }
    ~ConnectorFixture() { connector->Disconnect(); }

    int Run() { return peer->RunPending(); }
    void Deliver(const std::string& topic, const std::string& payload) {
        client->Deliver(topic, payload);
        Run();
    }
    /// The start sequence up to the established cloud connection, with the records cleared after it.
    void Establish() {
        client->SetConnected(true);
        Run();
        Deliver(kStatusTopic, kConnectedTrue);
        Deliver(kResponseTopic, kThingResponse);
        ASSERT_TRUE(connector->ConnectionState());
        client->ClearRecords();
    }
    /// Moves the fake clock by d and handles what that causes.
    void Advance(base::Duration d) {
        clock->Advance(d);
        Run();
    }
    bool HasLine(logging::LogLevel level, const std::string& text) const {
        auto texts = log->Texts(level);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    bool HasLineContaining(logging::LogLevel level, const std::string& part) const {
        auto texts = log->Texts(level);
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.find(part) != std::string::npos; });
    }
    /// The envelopes published on topics that start with prefix, parsed.
    std::vector<dittoprotocol::DittoPayload> Envelopes(const std::string& prefix) const {
        std::vector<dittoprotocol::DittoPayload> out;
        for (const auto& p : client->PublicationsTo(prefix)) {
            auto env = dittoprotocol::ParseDittoPayload(p.payload);
            EXPECT_TRUE(env.ok()) << p.payload;
            if (env) {
                out.push_back(*env);
            }
        }
        return out;
    }

    std::shared_ptr<testing::FakeMqttClient> client = std::make_shared<testing::FakeMqttClient>();
    std::shared_ptr<logging::RecordingLogger> log = std::make_shared<logging::RecordingLogger>();
    std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
    std::shared_ptr<MqttEdgeConnector> connector;
    std::unique_ptr<testing::ConnectorPeer> peer;
};

/// A Ditto message on the command topic with the given subject.
inline std::string CommandTopic(const std::string& subject) { return "command//ns:gw/req/r1/" + subject; }

}  // namespace kelvane::mqttconnector
