// The connector with the real MQTT client on a real mosquitto, and testedge as the edge agent and twin.

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/task.h"
#include "base/uuid.h"
#include "dittoprotocol/dittoprotocol.h"
#include "internal/mqttclient/mqtt_client.h"
#include "internal/mqttconnector/mqtt_edge_connector.h"
#include "internal/mqttconnector/testing/connector_peer.h"
#include "internal/mqttconnector/testing/fake_mqtt_client.h"
#include "logging/testing/recording_logger.h"
#include "net/tcp_conn.h"
#include "tools/testedge/testing/edge_process.h"

namespace kelvane::mqttconnector {
namespace {

using namespace std::chrono_literals;
using logging::LogLevel;
using testing::Eventually;

constexpr auto kWait = 20s;
const std::string kServiceThing = "kelvane.test:gateway:OnvifUplinkService";
const std::string kCommand = "command//kelvane.test:gateway/req/";

std::size_t countEntries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            n += e->d_name[0] != '.';
        }
        closedir(d);
    }
    return n;
}

// The desired-properties changes one feature received.
struct DesiredRecorder {
    struct Change {
        std::string action, path, value;
    };
    void Subscribe(MqttEdgeConnector& c, const std::string& feature) {
        c.Subscribe(
            feature, nullptr,
            [this](const std::string& action, const std::string&, const std::string& path, const std::string& value) {
                std::lock_guard lock(mu);
                changes.push_back({action, path, value});
            });
    }
    std::vector<Change> Changes() {
        std::lock_guard lock(mu);
        return changes;
    }
    bool WaitFor(const std::function<bool(const Change&)>& pred) {
        return Eventually(
            [&] {
                auto all = Changes();
                return std::any_of(all.begin(), all.end(), pred);
            },
            kWait);
    }
    std::mutex mu;
    std::vector<Change> changes;
};

class ConnectorIntegration : public ::testing::Test {
  protected:
    void SetUp() override {
        auto env = edgetest::EdgeEnvironment::Start({"--status", "true"}, "max_queued_messages 20000\n");
        ASSERT_TRUE(env.ok()) << env.error().Text();
        env_ = std::move(*env);
    }
    void TearDown() override {
        if (connector_) {
            connector_->Disconnect();
        }
    }
    // The connector over a real client; options come after the short test intervals.
    void Start(std::vector<Option> opts = {}) {
        client_ = mqttclient::NewMqttClientWrapper(env_.broker->URL(), base::NewUUID(),
                                                   {mqttclient::WithReconnectInterval(1s, 1s)});
        std::vector<Option> all = {WithTickerInterval(200ms), WithRetryInterval(300ms)};
        all.insert(all.end(), opts.begin(), opts.end());
        connector_ = NewMqttEdgeConnector(client_, {"OnvifUplinkService", "quorl-ous"}, log_, all);
        connector_->OnConnectionStateChanged([this](bool v) {
            std::lock_guard lock(mu_);
            states_.push_back(v);
        });
    }
    // Established, and subscribed to the command topics (the gateway-services write comes after that).
    void Connect() {
        connector_->Connect();
        ASSERT_TRUE(Eventually([&] { return connector_->ConnectionState(); }, kWait));
        ASSERT_TRUE(env_.edge->WaitReceived(1, kWait, "event/tenant-1/kelvane.test:gateway").ok());
    }
    std::string run(const std::string& line) {
        auto r = env_.edge->Command(line);
        EXPECT_TRUE(r.ok()) << line << ": " << r.error().Text();
        return r.ok() ? *r : std::string();
    }
    bool hasLine(LogLevel level, const std::string& part) {
        auto texts = log_->Texts(level);
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.find(part) != std::string::npos; });
    }
    bool waitLine(LogLevel level, const std::string& part) {
        return Eventually([&] { return hasLine(level, part); }, kWait);
    }
    std::vector<bool> states() {
        std::lock_guard lock(mu_);
        return states_;
    }
    // The properties envelopes of a feature that testedge received.
    std::vector<dittoprotocol::DittoPayload> propertiesReceived(const std::string& feature, std::size_t atLeast) {
        std::vector<dittoprotocol::DittoPayload> out;
        Eventually(
            [&] {
                out.clear();
                auto got = env_.edge->ReceivedSoFar("event/");
                if (!got) {
                    return false;
                }
                for (const auto& r : *got) {
                    auto env = dittoprotocol::ParseDittoPayload(r.payload);
                    if (env && env->Path == "/features/" + feature + "/properties") {
                        out.push_back(*env);
                    }
                }
                return out.size() >= atLeast;
            },
            kWait);
        return out;
    }

    edgetest::EdgeEnvironment env_;
    mqttclient::MqttClientPtr client_;
    std::shared_ptr<logging::RecordingLogger> log_ = std::make_shared<logging::RecordingLogger>();
    std::shared_ptr<MqttEdgeConnector> connector_;
    std::mutex mu_;
    std::vector<bool> states_;
};

// A broker that takes the connection and never answers CONNECT: stopping the connector ends the attempt.
TEST(ConnectorSilentBroker, DisconnectDuringAnUnansweredConnectReturns) {
    auto l = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    net::TcpListenerPtr listener = *l;
    base::Chan<base::Unit> accepted(4);
    base::WaitGroup wg;
    base::Go(wg, [listener, accepted]() mutable {
        std::vector<net::ConnPtr> held;
        for (auto c = listener->Accept(); c.ok(); c = listener->Accept()) {
            held.push_back(*c);
            accepted.TrySend({});
        }
        for (auto& c : held) {
            c->Close();
        }
    });
    auto log = std::make_shared<logging::RecordingLogger>();
    {
        auto client = mqttclient::NewMqttClientWrapper("tcp://" + listener->Address().String(), base::NewUUID(),
                                                       {mqttclient::WithConnectTimeout(60s)});
        auto connector = NewMqttEdgeConnector(client, {"OnvifUplinkService", "quorl-ous"}, log, {});
        connector->Connect();
        ASSERT_TRUE(accepted.RecvFor(kWait).has_value());
        base::Chan<base::Unit> stopped(1);
        base::WaitGroup stopping;
        base::Go(stopping, [&] {
            connector->Disconnect();
            stopped.Send({});
        });
        bool timedOut = false;
        stopped.RecvFor(kWait, &timedOut);
        EXPECT_FALSE(timedOut) << "Disconnect waited for the connect time-out";
        stopping.Wait();
    }
    listener->Close();
    wg.Wait();
}

TEST_F(ConnectorIntegration, StartSequenceRegistersTheServiceThingInTheGatewayServices) {
    Start();
    Connect();
    ASSERT_TRUE(Eventually([&] { return states() == std::vector<bool>{true}; }, kWait));
    ASSERT_TRUE(
        waitLine(LogLevel::Info, "Write 'quorl-ous' to GatewayServices succeeded with status 204 on attempt 1"));
    auto gateway = base::json::Value::Parse(run("gateway"));
    ASSERT_TRUE(gateway.ok());
    auto id = gateway->Get("features.GatewayServices.properties.quorl-ous.id");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->String(), kServiceThing);
}

TEST_F(ConnectorIntegration, GatewayServicesWriteIsRepeatedAfterA500) {
    run("merge-reply next 500");
    Start();
    Connect();
    ASSERT_TRUE(waitLine(LogLevel::Error, "Error writing 'quorl-ous' to GatewayServices: status 500 (attempt 1)"));
    ASSERT_TRUE(
        waitLine(LogLevel::Info, "Write 'quorl-ous' to GatewayServices succeeded with status 204 on attempt 2"));
}

TEST_F(ConnectorIntegration, SilentEdgeAgentIsAskedAgainUntilItAnswers) {
    run("answer-thing-request off");
    Start();
    connector_->Connect();
    ASSERT_TRUE(env_.edge->WaitReceived(3, kWait, "edge/thing/request").ok());
    EXPECT_FALSE(connector_->ConnectionState());
    run("answer-thing-request on");
    ASSERT_TRUE(Eventually([&] { return connector_->ConnectionState(); }, kWait));
}

TEST_F(ConnectorIntegration, BrokerRestartComesBackAfterANewEdgeStatus) {
    Start();
    Connect();
    env_.broker->Stop();
    ASSERT_TRUE(Eventually([&] { return !connector_->ConnectionState(); }, kWait));
    ASSERT_TRUE(Eventually([&] { return states() == std::vector<bool>{true, false}; }, kWait));

    ASSERT_FALSE(env_.broker->Restart());
    // Reconnected and subscribed again; the broker kept nothing, so the edge agent's status must come anew.
    ASSERT_TRUE(Eventually(
        [&] {
            auto texts = log_->Texts(LogLevel::Info);
            return std::count(texts.begin(), texts.end(), "Mqtt connection status: true") == 2 &&
                   std::count(texts.begin(), texts.end(),
                              "Connection state changed: EDGE_TOPIC_SUBSCRIBED - Wait for edge topics...") +
                           std::count(texts.begin(), texts.end(),
                                      "Skip already set state transition: EDGE_TOPIC_SUBSCRIBED - Wait for edge "
                                      "topics..., external: false") ==
                       2;
        },
        kWait));
    EXPECT_FALSE(connector_->ConnectionState());
    // testedge reconnects on its own; its status goes out once it is back.
    ASSERT_TRUE(Eventually([&] { return !env_.edge->SetConnected(true); }, kWait));
    ASSERT_TRUE(Eventually([&] { return connector_->ConnectionState(); }, kWait));
    EXPECT_TRUE(Eventually([&] { return states() == std::vector<bool>{true, false, true}; }, kWait));
}

TEST_F(ConnectorIntegration, OutOfOrderRevisionIsRepairedByAFullRetrieve) {
    Start();
    DesiredRecorder halvorn;
    halvorn.Subscribe(*connector_, "Halvorn");
    Connect();
    run("desired-rev 5 Halvorn / {\"configuration\":{\"v\":5}}");
    ASSERT_TRUE(halvorn.WaitFor([](const auto& c) { return c.action == "modified"; }));
    run("desired-rev 3 Halvorn / {\"configuration\":{\"v\":3}}");
    ASSERT_TRUE(waitLine(LogLevel::Warn, "Old rev: 5, new rev: 3. Retrieving complete thing."));
    // The whole thing comes back and replaces the desired properties as the twin holds them now.
    ASSERT_TRUE(halvorn.WaitFor([](const auto& c) {
        return c.action == "retrieve-response" && c.path.empty() && c.value == R"({"configuration":{"v":3}})";
    }));
    auto modified = halvorn.Changes();
    EXPECT_EQ(std::count_if(modified.begin(), modified.end(), [](const auto& c) { return c.action == "modified"; }), 1);
}

TEST_F(ConnectorIntegration, PropertiesAreCoalescedAndAcknowledgedBy412And404) {
    Start();
    Connect();
    run("merge-reply default silent");
    ASSERT_FALSE(connector_->SetProperties("Halvorn", R"({"n":1})"));
    auto sent = propertiesReceived("Halvorn", 1);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_FALSE(connector_->SetProperties("Halvorn", R"({"n":2})"));
    ASSERT_FALSE(connector_->SetProperties("Halvorn", R"({"n":3})"));

    // The cloud's answer to the first, as an errors-response.
    auto answer = [&](const dittoprotocol::DittoPayload& request, int status) {
        run("publish " + kCommand + "ack/errors-response " +
            R"({"topic":"kelvane.test/gateway:OnvifUplinkService/things/twin/errors","headers":{"correlation-id":")" +
            request.Headers.CorrelationId + R"("},"path":"/","status":)" + std::to_string(status) + "}");
    };
    answer(sent[0], 412);
    sent = propertiesReceived("Halvorn", 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Value, R"({"n":1})");
    EXPECT_EQ(sent[1].Value, R"({"n":3})");
    answer(sent[1], 404);
    ASSERT_TRUE(waitLine(LogLevel::Debug, "errors-response with status 404"));
    ASSERT_FALSE(connector_->SetProperties("Halvorn", R"({"n":4})"));
    sent = propertiesReceived("Halvorn", 3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].Value, R"({"n":4})");
}

TEST_F(ConnectorIntegration, LiveMessageIsAnsweredAndGetReadsTheTwin) {
    Start();
    connector_->SubscribeForMessages(
        "Tovrel", [](const std::string& subject, const std::string& value, const ResponseFunc& respond) {
            respond(200, R"({"subject":")" + subject + R"(","got":)" + value + "}");
        });
    Connect();
    std::string corr = run(R"(live Tovrel startSynchronization {"n":1})");
    ASSERT_FALSE(corr.empty());
    auto replies = env_.edge->WaitReceived(1, kWait, "/res/" + corr + "/200");
    ASSERT_TRUE(replies.ok()) << replies.error().Text();
    EXPECT_EQ((*replies)[0].topic, "command//" + kServiceThing + "/res/" + corr + "/200");
    auto reply = dittoprotocol::ParseDittoPayload((*replies)[0].payload);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->Value, R"({"subject":"startSynchronization","got":{"n":1}})");

    run(R"(feature Tovrel {"properties":{"enabled":true}})");
    base::Result<GetResponse> got = connector_->Get("Tovrel", "/properties");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->value, R"({"enabled":true})");
    got = connector_->Get("Missing", "/properties");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->status, 404);
}

TEST_F(ConnectorIntegration, BadInputIsDroppedAndAFloodDoesNotStopTheDispatcher) {
    Start();
    DesiredRecorder halvorn;
    halvorn.Subscribe(*connector_, "Halvorn");
    Connect();
    const std::string good =
        R"({"topic":"kelvane.test/gateway:OnvifUplinkService/things/twin/events/modified","headers":{},)"
        R"("path":"/features/Halvorn/desiredProperties","value":{"configuration":{"flood":1}},"revision":1})";
    struct Bad {
        std::string topic, payload, warn;
    };
    const std::vector<Bad> bad = {
        {kCommand + "r1/modified", "not json", "failed to parse payload as ditto payload"},
        {"command//kelvane.test:gateway/req", "{}", "expected command token of len 5"},
        {kCommand + "r2/modified",
         R"({"topic":"other/gateway:OnvifUplinkService/things/twin/events/modified","path":"/","revision":1})",
         "unexpected namespace. Got 'other'"},
        {kCommand + "r3/modified",
         R"({"topic":"kelvane.test/stranger:OnvifUplinkService/things/twin/events/modified","path":"/"})",
         "expected gatewayID not part of thingID. Got 'stranger:OnvifUplinkService'"},
    };
    for (const auto& b : bad) {
        run("publish " + b.topic + " " + b.payload);
        EXPECT_TRUE(waitLine(LogLevel::Warn, b.warn)) << b.warn;
    }
    run("big 10485760 " + kCommand + "big/modified");
    EXPECT_TRUE(waitLine(LogLevel::Warn, "payload of 10485760 bytes on topic"));

    // Sample the outbound queue while 10,000 messages arrive.
    testing::ConnectorPeer peer(*connector_);
    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> maxOutbound{0};
    base::WaitGroup wg;
    base::Go(wg, [&] {
        while (flooding) {
            maxOutbound = std::max(maxOutbound.load(), peer.Outbound());
            base::Sleep(1ms);
        }
    });
    auto flood = env_.edge->Command("flood 10000 " + kCommand + "f/modified " + good);
    ASSERT_TRUE(flood.ok()) << flood.error().Text();
    run("desired Halvorn / {\"configuration\":{\"final\":true}}");
    EXPECT_TRUE(halvorn.WaitFor([](const auto& c) { return c.value == R"({"configuration":{"final":true}})"; }));
    flooding = false;
    wg.Wait();
    EXPECT_LE(maxOutbound.load(), 16u);
    // What the client could not take was dropped with its line; everything else reached the feature.
    auto changes = halvorn.Changes();
    EXPECT_GT(changes.size(), 1u);
    EXPECT_LE(changes.size(), 10001u);
    EXPECT_TRUE(connector_->ConnectionState());
}

TEST_F(ConnectorIntegration, StopLeavesNothingBehindEvenWithTheBrokerGone) {
    std::size_t tasks = base::RunningTasks();
    std::size_t fds = countEntries("/proc/self/fd");
    // Idle threads of the task pool stay for reuse, so threads are compared between two identical rounds: a
    // client's library threads left behind would show as growth.
    std::vector<std::size_t> threads;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            ASSERT_FALSE(env_.broker->Restart());
            ASSERT_TRUE(Eventually([&] { return !env_.edge->SetConnected(true); }, kWait));
        }
        Start();
        Connect();
        ASSERT_FALSE(connector_->SetProperties("Halvorn", R"({"n":1})"));
        env_.broker->Stop();
        ASSERT_TRUE(Eventually([&] { return !connector_->ConnectionState(); }, kWait));
        connector_->Disconnect();
        connector_.reset();
        client_.reset();
        EXPECT_TRUE(Eventually([&] { return base::RunningTasks() <= tasks; }, kWait)) << base::RunningTasks();
        EXPECT_TRUE(Eventually([&] { return countEntries("/proc/self/fd") <= fds; }, kWait))
            << countEntries("/proc/self/fd") << " > " << fds;
        EXPECT_EQ(mqttclient::PlatformClients(), 0u);
        threads.push_back(countEntries("/proc/self/task"));
    }
    EXPECT_LE(threads[1], threads[0] + 1) << threads[0] << " then " << threads[1];
}

}  // namespace
}  // namespace kelvane::mqttconnector
