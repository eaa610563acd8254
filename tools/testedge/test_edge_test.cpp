#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/json.h"
#include "base/testing/files.h"
#include "dittoprotocol/dittoprotocol.h"
#include "internal/mqttclient/mqtt_client.h"
#include "tools/testedge/testing/edge_process.h"

namespace kelvane::edgetest {
namespace {

using namespace std::chrono_literals;
using dittoprotocol::DittoPayload;

constexpr auto kWait = 20s;
const std::string kNs = "kelvane.test";
const std::string kGateway = "gateway";
const std::string kThing = "gateway:OnvifUplinkService";
const std::string kEventTopic = "event/tenant-1/kelvane.test:gateway:OnvifUplinkService";

struct Msg {
    std::string topic;
    std::string payload;
};

// The connector's side: an MQTT client subscribed like the connector.
class TestEdgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto env = EdgeEnvironment::Start();
        ASSERT_TRUE(env.ok()) << env.error().Text();
        env_ = std::move(*env);
        client_ = mqttclient::NewMqttClientWrapper(env_.broker->URL(), "connector");
        client_->SetCallbackHandler([ch = inbox_](const std::string& t, const std::string& p) mutable {
            ch.TrySend(Msg{t, p});
        });
        ASSERT_FALSE(client_->Connect());
        ASSERT_FALSE(client_->Subscribe("edge/#", 1));
        ASSERT_FALSE(client_->Subscribe("command//+/req/#", 1));
    }
    void TearDown() override { client_->Disconnect(0); }

    // The next message whose topic contains part (others are skipped).
    std::optional<Msg> next(const std::string& part) {
        auto end = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < end) {
            auto m = inbox_.RecvFor(end - std::chrono::steady_clock::now());
            if (m && m->topic.find(part) != std::string::npos) {
                return m;
            }
        }
        return std::nullopt;
    }
    std::optional<DittoPayload> nextEnvelope(const std::string& part, std::string* topic = nullptr) {
        auto m = next(part);
        if (!m) {
            return std::nullopt;
        }
        if (topic != nullptr) {
            *topic = m->topic;
        }
        auto env = dittoprotocol::ParseDittoPayload(m->payload);
        EXPECT_TRUE(env.ok()) << m->payload;
        return env.ok() ? std::optional<DittoPayload>(*env) : std::nullopt;
    }
    std::string run(const std::string& line) {
        auto r = env_.edge->Command(line);
        EXPECT_TRUE(r.ok()) << line << ": " << r.error().Text();
        return r.ok() ? *r : std::string();
    }
    // Sends a request for the connector and returns its correlation id.
    std::string request(DittoPayload env, const std::string& thing = kThing) {
        static int n = 0;
        env.Headers.CorrelationId = "corr-" + std::to_string(++n);
        env.Headers.ResponseRequired = dittoprotocol::ConditionalBool::True;
        auto payload = dittoprotocol::MarshalDittoPayload(env);
        EXPECT_TRUE(payload.ok());
        EXPECT_FALSE(client_->Publish("event/tenant-1/" + kNs + ":" + thing, 1, false, *payload));
        return env.Headers.CorrelationId;
    }

    EdgeEnvironment env_;
    mqttclient::MqttClientPtr client_;
    base::Chan<Msg> inbox_{4096};
};

TEST_F(TestEdgeTest, StatusAndThingRequest) {
    ASSERT_FALSE(env_.edge->SetConnected(true, "up"));
    auto status = next("edge/connection/remote/status");
    ASSERT_TRUE(status);
    auto v = base::json::Value::Parse(status->payload);
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->Root().Find("connected")->Bool());
    EXPECT_EQ(v->Root().Find("cause")->String(), "up");
    EXPECT_TRUE(v->Root().Find("timestamp")->Int());

    // Retained: a subscriber that comes later sees it too.
    ASSERT_FALSE(client_->Unsubscribe("edge/#"));
    ASSERT_FALSE(client_->Subscribe("edge/#", 1));
    EXPECT_TRUE(next("edge/connection/remote/status"));

    ASSERT_FALSE(client_->Publish("edge/thing/request", 1, false, "{}"));
    auto resp = next("edge/thing/response");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->payload,
              R"({"deviceId":"kelvane.test:gateway","tenantId":"tenant-1","policyId":"kelvane.test:policy"})");

    // An edge agent that stops answering: once it has handled the request, a probe it publishes arrives with no
    // answer before it.
    run("answer-thing-request off");
    ASSERT_FALSE(client_->Publish("edge/thing/request", 1, false, "{}"));
    ASSERT_TRUE(env_.edge->WaitReceived(2, kWait, "edge/thing/request").ok());
    run("publish edge/probe x");
    for (;;) {
        auto m = inbox_.RecvFor(kWait);
        ASSERT_TRUE(m);
        ASSERT_NE(m->topic, "edge/thing/response") << "answered while answering was off";
        if (m->topic == "edge/probe") {
            break;
        }
    }
    // A new gateway id.
    run("device other.ns:gw2");
    run("answer-thing-request on");
    ASSERT_FALSE(client_->Publish("edge/thing/request", 1, false, "{}"));
    resp = next("edge/thing/response");
    ASSERT_TRUE(resp);
    EXPECT_NE(resp->payload.find(R"("deviceId":"other.ns:gw2")"), std::string::npos);
}

TEST_F(TestEdgeTest, MergesAreAppliedAndAnsweredAsTold) {
    run("merge-reply next 412");
    run("merge-reply next silent");
    run("merge-reply next 500");
    struct Case {
        const char* value;
        std::string subject;  // "" = no answer
        int status;
    };
    const std::vector<Case> cases = {
        {R"({"a":1})", "errors-response", 412},
        {R"({"a":2,"b":{"c":3}})", "", 0},
        {R"({"a":4})", "errors-response", 500},
        {R"({"b":{"c":null,"d":5}})", "merge-response", 204},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string corr = request(dittoprotocol::MakeDittoMerge(kNs, kThing, "/features/Halvorn/properties", c.value));
        if (c.subject.empty()) {
            continue;
        }
        std::string topic;
        auto resp = nextEnvelope("-response", &topic);
        ASSERT_TRUE(resp);
        EXPECT_NE(topic.find("command//kelvane.test:" + kThing + "/req/"), std::string::npos) << topic;
        EXPECT_EQ(topic.substr(topic.rfind('/') + 1), c.subject);
        EXPECT_EQ(resp->Headers.CorrelationId, corr) << "answer out of order";
        EXPECT_EQ(resp->Status, c.status);
        EXPECT_EQ(resp->Topic.Namespace, kNs);
        EXPECT_EQ(resp->Topic.ThingID, kThing);
        if (c.status == 412) {
            EXPECT_NE(resp->Value.find("things:precondition.failed"), std::string::npos);
        }
    }
    // Refused merges are not applied; the silent one is; null removes a member.
    auto twin = base::json::Value::Parse(run("twin"));
    ASSERT_TRUE(twin.ok());
    EXPECT_EQ(twin->Get("features.Halvorn.properties")->Dump(), R"({"a":2,"b":{"d":5}})");

    // Merges on the gateway thing (device health, gateway services) land in the gateway's document.
    request(
        dittoprotocol::MakeDittoMerge(kNs, kGateway, "/features/GatewayServices/properties/quorl-ous", R"({"id":"x"})"),
        kGateway);
    auto resp = nextEnvelope("/merge-response");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Topic.ThingID, kGateway);
    EXPECT_NE(run("gateway").find(R"("GatewayServices":{"properties":{"quorl-ous":{"id":"x"}}})"), std::string::npos);
}

TEST_F(TestEdgeTest, RetrievesAnswerWithRevisionOrNotFound) {
    run(R"(feature Halvorn {"definition":["d:1"],"desiredProperties":{"configuration":{}}})");
    run(R"(desired Halvorn configuration/x 7)");
    struct Case {
        std::string thing, path;
        int status;
        std::string errorOrValue;
    };
    const std::vector<Case> cases = {
        {kThing, "/", 200, R"("Halvorn":{"definition":["d:1"],"desiredProperties":{"configuration":{"x":7}}})"},
        {kThing, "/features/Halvorn/desiredProperties", 200, R"({"configuration":{"x":7}})"},
        {kThing, "/features/Tovrel/properties", 404, "things:feature.notfound"},
        {kThing, "/features/Halvorn/properties/none", 404, "things:property.notfound"},
        {"gateway:Other", "/", 404, "things:thing.notfound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thing + c.path);
        std::string corr = request(dittoprotocol::MakeDittoRetrieve(kNs, c.thing, c.path, ""), c.thing);
        std::string topic;
        auto resp = nextEnvelope("-response", &topic);
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->Headers.CorrelationId, corr);
        EXPECT_EQ(resp->Status, c.status);
        EXPECT_NE(resp->Value.find(c.errorOrValue), std::string::npos) << resp->Value;
        if (c.status == 200) {
            EXPECT_EQ(topic.substr(topic.rfind('/') + 1), "retrieve-response");
            EXPECT_EQ(resp->Headers.ETag, "\"rev:1\"");
        } else {
            EXPECT_EQ(topic.substr(topic.rfind('/') + 1), "errors-response");
            EXPECT_EQ(resp->Topic.Criterion, "errors");
        }
    }
    run("thing absent");
    request(dittoprotocol::MakeDittoRetrieve(kNs, kThing, "/", ""));
    auto resp = nextEnvelope("-response");
    ASSERT_TRUE(resp);
    EXPECT_NE(resp->Value.find("things:thing.notfound"), std::string::npos);
    run("thing present");
    run("retrieve-reply next silent");
    request(dittoprotocol::MakeDittoRetrieve(kNs, kThing, "/", ""));
    std::string second = request(dittoprotocol::MakeDittoRetrieve(kNs, kThing, "/", ""));
    resp = nextEnvelope("-response");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Headers.CorrelationId, second) << "the silenced retrieve was answered";
}

TEST_F(TestEdgeTest, DesiredChangesDefinitionsAndLiveMessages) {
    EXPECT_EQ(run(R"(desired Halvorn / {"configuration":{"a":1}})"), "1");
    EXPECT_EQ(run(R"(desired Halvorn configuration/a 2)"), "2");
    EXPECT_EQ(run(R"(desired-rev 1 Halvorn configuration/a 0)"), "1");  // out of order
    EXPECT_EQ(run(R"(definition Halvorn ["x:y:1"])"), "3");
    struct Want {
        std::string path, value;
        std::uint32_t revision;
    };
    const std::vector<Want> want = {
        {"/features/Halvorn/desiredProperties", R"({"configuration":{"a":1}})", 1},
        {"/features/Halvorn/desiredProperties/configuration/a", "2", 2},
        {"/features/Halvorn/desiredProperties/configuration/a", "0", 1},
        {"/features/Halvorn/definition", R"(["x:y:1"])", 3},
    };
    for (const auto& w : want) {
        std::string topic;
        auto env = nextEnvelope("/modified", &topic);
        ASSERT_TRUE(env);
        EXPECT_EQ(topic.rfind("command//kelvane.test:" + kThing + "/req/", 0), 0u) << topic;
        auto m = dittoprotocol::ParseMessage(topic, *dittoprotocol::MarshalDittoPayload(*env));
        ASSERT_TRUE(m.ok()) << m.error().Text();
        EXPECT_EQ(m->Action, "modified");
        EXPECT_EQ(env->Topic.Channel, "twin");
        EXPECT_EQ(env->Topic.Action, "modified");
        EXPECT_EQ(env->Path, w.path);
        EXPECT_EQ(env->Value, w.value);
        EXPECT_EQ(env->Revision, w.revision);
    }
    EXPECT_EQ(run("revision"), "3");

    std::string corr = run(R"(live Tovrel startSynchronization {"on":true})");
    std::string topic;
    auto live = nextEnvelope("/startSynchronization", &topic);
    ASSERT_TRUE(live);
    EXPECT_EQ(topic, "command//kelvane.test:" + kThing + "/req/" + corr + "/startSynchronization");
    EXPECT_EQ(live->Path, "/features/Tovrel/inbox/messages/startSynchronization");
    EXPECT_EQ(live->Topic.Channel, "live");
    EXPECT_EQ(live->Headers.CorrelationId, corr);
    EXPECT_EQ(live->Value, R"({"on":true})");

    // The connector's reply is recorded.
    ASSERT_FALSE(client_->Publish("command//kelvane.test:" + kThing + "/res/" + corr + "/200", 1, false, "{}"));
    auto got = env_.edge->WaitReceived(1, kWait, "/res/" + corr);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->at(0).payload, "{}");
}

TEST_F(TestEdgeTest, RawMessagesAndCommandErrors) {
    run("publish command//x/req/1/modified not json");
    auto m = next("command//x/req/1/modified");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "not json");
    run("big 100000 command//x/req/2/big");
    m = next("command//x/req/2/big");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload.size(), 100000u);
    run("flood 50 command//x/req/3/flood {}");
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(next("/flood")) << i;
    }

    for (const char* bad : {"nonsense", "status maybe", "merge-reply sometimes 412", "merge-reply next 99",
                            "desired Halvorn", "desired Halvorn / {not json", "live Tovrel", "device nocolon",
                            "desired-rev x Halvorn / 1", "wait 1 10 nothing-matches"}) {
        auto r = env_.edge->Command(bad);
        EXPECT_FALSE(r.ok()) << bad;
    }
    EXPECT_TRUE(env_.edge->Command("revision").ok()) << "the control connection survives errors";
}

// The command line and a script file set it up before the ready line; a bad script line stops it.
TEST(TestEdgeCommandLine, ScriptAndOptions) {
    testing::TempDir dir("kelvane-testedge");
    const std::string script = (dir.Path() / "setup.txt").string();
    {
        std::ofstream f(script);
        f << "# set up\n\nfeature Halvorn {\"definition\":[\"a:b:1\"]}\n";
    }
    auto env = EdgeEnvironment::Start(
        {"--device-id", "other.ns:gw9", "--tenant", "t9", "--script", script, "--status", "true"});
    ASSERT_TRUE(env.ok()) << env.error().Text();
    auto client = mqttclient::NewMqttClientWrapper(env->broker->URL(), "connector");
    base::Chan<Msg> inbox(64);
    client->SetCallbackHandler([inbox](const std::string& t, const std::string& p) mutable {
        inbox.TrySend(Msg{t, p});
    });
    ASSERT_FALSE(client->Connect());
    ASSERT_FALSE(client->Subscribe("edge/#", 1));
    auto status = inbox.RecvFor(kWait);  // retained, published before the ready line
    ASSERT_TRUE(status);
    EXPECT_EQ(status->topic, "edge/connection/remote/status");
    EXPECT_NE(status->payload.find(R"("connected":true)"), std::string::npos);
    ASSERT_FALSE(client->Publish("edge/thing/request", 1, false, "{}"));
    std::optional<Msg> resp;
    while ((resp = inbox.RecvFor(kWait)) && resp->topic != "edge/thing/response") {
    }
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->payload, R"({"deviceId":"other.ns:gw9","tenantId":"t9","policyId":"kelvane.test:policy"})");
    EXPECT_NE(env->edge->Command("twin")->find(R"("thingId":"other.ns:gw9:OnvifUplinkService")"), std::string::npos);
    EXPECT_NE(env->edge->Command("twin")->find(R"("Halvorn":{"definition":["a:b:1"]})"), std::string::npos);
    client->Disconnect(0);

    {
        std::ofstream f(script);
        f << "status true\nnot-a-command\n";
    }
    auto bad = TestEdgeProcess::Start(env->broker->Address(), {"--script", script});
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().Text().find("no ready line"), std::string::npos) << bad.error().Text();
}

}  // namespace
}  // namespace kelvane::edgetest
