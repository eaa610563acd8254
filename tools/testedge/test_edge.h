#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/json.h"
#include "base/result.h"
#include "base/task.h"
#include "dittoprotocol/dittoprotocol.h"
#include "internal/mqttclient/mqtt_client.h"
#include "net/tcp_conn.h"

namespace kelvane::testedge {

struct Config {
    /// The broker, "tcp://127.0.0.1:PORT".
    std::string brokerURL;
    /// What "edge/thing/response" names: the gateway thing id (namespace ":" gateway name), tenant and policy.
    std::string deviceID = "kelvane.test:gateway";
    std::string tenantID = "tenant-1";
    std::string policyID = "kelvane.test:policy";
    /// The service thing's own name below the gateway.
    std::string thingName = "OnvifUplinkService";
    /// Publish the edge status retained, so that a connector that subscribes later still sees it.
    bool retainStatus = true;
    /// Kept messages the connector sent (the oldest go first beyond it).
    std::size_t keepReceived = 100000;
};

/// One message the edge agent received from the connector.
struct Received {
    std::string topic;
    std::string payload;
};

/// How the twin answers a merge or a retrieve: with its normal answer ("merge-response" 204, "retrieve-response"
/// 200), with "errors-response" of a status, or not at all.
struct Reply {
    enum Kind { Normal, Status, Silent } kind = Normal;
    int status = 0;
    /// "ok" (or "204"/"200"), "silent", or a status number; none for any other text.
    static std::optional<Reply> Parse(const std::string& text);
};

/// The edge agent and a small twin on a real MQTT broker, as the connector sees them: it answers
/// "edge/thing/request" with "edge/thing/response", publishes "edge/connection/remote/status" when told, keeps the
/// service thing and the gateway thing (features with definition, properties, desired properties; a revision), answers
/// the connector's merges and retrieves (normally, with a chosen errors-response status, or not at all), and sends
/// desired-properties changes ("modified", with the next revision or a chosen one), definitions, live messages and any
/// raw message. Driven by text commands (`Execute`), from a control port, a script file or a test. Thread safe.
class TestEdge {
  public:
    /// Connects to the broker and subscribes to what the connector sends.
    static base::Result<std::unique_ptr<TestEdge>> Start(Config cfg);
    ~TestEdge();
    TestEdge(const TestEdge&) = delete;
    TestEdge& operator=(const TestEdge&) = delete;

    /// Runs one command line (see README.md beside this file) and returns its answer data (maybe empty) or an error.
    base::Result<std::string> Execute(const std::string& line);

    /// Serves the commands on a loopback listener, one line per command, answering "ok[ DATA]" or "error TEXT" per
    /// line, until `Close`. Lines are at most 16 MiB.
    base::Error ServeControl(const std::string& address);
    /// The control listener's address, once serving.
    [[nodiscard]] std::string ControlAddress() const;

    /// Ends the control port, its connections and the MQTT client.
    void Close();

  private:
    explicit TestEdge(Config cfg);
    void onMessage(const std::string& topic, const std::string& payload);
    void handle(const std::string& topic, const std::string& payload);
    void onTwinCommand(const std::string& topic, const dittoprotocol::DittoPayload& env);
    void answerMerge(const dittoprotocol::DittoPayload& env);
    void answerRetrieve(const dittoprotocol::DittoPayload& env);
    base::Error publishEnvelope(const std::string& thing, const std::string& subject,
                                const dittoprotocol::DittoPayload& env, const std::string& requestID = "");
    base::Error publishStatus(bool connected, const std::string& cause);
    base::Error publishThingResponse();
    base::Error sendErrors(const dittoprotocol::DittoPayload& req, int status, const std::string& code,
                           const std::string& message);
    base::Result<std::string> sendChange(const std::string& feature, const std::string& subPath,
                                         const std::string& json, std::optional<std::uint32_t> revision);
    std::string receivedJson(const std::string& part, std::size_t* count);
    void serveConn(const net::ConnPtr& c);
    // Under mu_: the document of a thing name, none when the twin does not hold it.
    base::json::Value* docLocked(const std::string& thingName);
    std::string serviceThingNameLocked() const;
    std::string namespaceLocked() const;
    std::string gatewayLocked() const;

    Config cfg_;
    mqttclient::MqttClientPtr client_;
    std::atomic<int> connects_{0};

    mutable std::mutex mu_;
    bool answerThingRequest_ = true;
    bool serviceThingPresent_ = true;
    Reply mergeDefault_;
    std::deque<Reply> mergeNext_;
    Reply retrieveDefault_;
    std::deque<Reply> retrieveNext_;
    std::uint32_t revision_ = 0;
    base::json::Value serviceThing_;
    base::json::Value gatewayThing_;
    std::deque<Received> received_;
    base::Chan<base::Unit> receivedSignal_{1};

    mutable std::mutex controlMu_;
    net::TcpListenerPtr listener_;
    std::vector<net::ConnPtr> conns_;
    bool closed_ = false;
    base::WaitGroup wg_;
};

}  // namespace kelvane::testedge
