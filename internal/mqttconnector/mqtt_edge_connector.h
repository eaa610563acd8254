#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/shared_mutex.h"
#include "base/task.h"
#include "base/time.h"
#include "dittoprotocol/dittoprotocol.h"
#include "internal/dittohelper/dittohelper.h"
#include "internal/mqttclient/mqtt_client.h"
#include "internal/mqttconnector/connection_state.h"
#include "internal/mqttconnector/interfaces.h"
#include "internal/mqttconnector/outbox.h"
#include "internal/mqttconnector/properties_cache.h"
#include "internal/mqttconnector/subscription_manager.h"
#include "logging/logger.h"

namespace kelvane::mqttconnector {

namespace testing {
class ConnectorPeer;
}

/// The fixed names of the service thing.
struct ThingInfo {
    std::string ThingID;            ///< the service thing's own name below the gateway
    std::string GatewayServicesID;  ///< its key in the gateway's "GatewayServices" feature
};

struct Settings {
    /// The dispatcher's tick: retry of a failed step, else a flush of the properties cache.
    base::Duration tickerInterval = std::chrono::seconds(30);
    /// Pause before the gateway-services write is repeated after a failure status.
    base::Duration retryInterval = std::chrono::seconds(20);
    /// How long `Get` waits for its answer.
    base::Duration getTimeout = std::chrono::seconds(30);
    /// A response handler whose request got no answer for this long is dropped (checked at every tick).
    base::Duration responseHandlerExpiry = std::chrono::minutes(10);
    /// Inbound payloads above this size are dropped before they are queued.
    std::size_t maxPayloadBytes = 2u << 20;
    base::ClockPtr clock = base::RealClock();
    /// False only in tests that drive the dispatcher step by step on their own task.
    bool runDispatcher = true;
};

/// Options are applied to a fresh `Settings` in the order given.
using Option = std::function<void(Settings&)>;
Option WithTickerInterval(base::Duration d);
Option WithRetryInterval(base::Duration d);
Option WithGetTimeout(base::Duration d);
Option WithResponseHandlerExpiry(base::Duration d);
Option WithMaxPayloadBytes(std::size_t n);
Option WithClock(base::ClockPtr clock);

/// The connector to the cloud twin through the local edge agent. One dispatcher task runs every connection
/// step, every inbound message, every publication and the tick, one event at a time; feature callbacks and
/// response handlers run on it and must not block it for long. All public operations are thread safe.
class MqttEdgeConnector : public MQTTConnector,
                          public CloudSynchronizer,
                          public MQTTStateConnector,
                          public MQTTTransport,
                          public std::enable_shared_from_this<MqttEdgeConnector> {
  public:
    MqttEdgeConnector(mqttclient::MqttClientPtr client, ThingInfo thingInfo, logging::LoggerPtr logger,
                      Settings settings);
    /// Disconnects when that has not been done, and waits for the dispatcher.
    ~MqttEdgeConnector() override;
    MqttEdgeConnector(const MqttEdgeConnector&) = delete;
    MqttEdgeConnector& operator=(const MqttEdgeConnector&) = delete;

    /// Asks the dispatcher to connect; returns once it has taken the request, not when connected. After
    /// `Disconnect` it logs a warning and does nothing.
    void Connect() override;
    /// Disconnects the MQTT client (quiesce 0), ends the dispatcher and waits for it (unless called on it, from a
    /// feature callback) and for every task the connector started (status notifications, retry timers), so it
    /// must not be called from a status callback. Pending publications are dropped and waiting `Get` calls
    /// return. A second call does nothing. Dropping the last reference to the connector on its own dispatcher is
    /// not supported.
    void Disconnect() override;
    /// Whether the cloud connection is established.
    [[nodiscard]] bool ConnectionState() const override;
    /// Appends a subscriber of the cloud connection state; subscribers are never removed.
    void OnConnectionStateChanged(ConnectionStateCallback callback) override;

    int Subscribe(const std::string& featureID, DefinitionCallback definitionCb,
                  DesiredPropertiesCallback desiredCb) override;
    int SubscribeForMessages(const std::string& featureID, MessageCallback messageCb) override;
    void Unsubscribe(int handle) override;

    /// Publishes a feature's whole properties document through the properties cache. Errors: "gatewayThingID
    /// unknown" before the edge agent named the gateway; the JSON reader's error for json that is not JSON.
    base::Error SetProperties(const std::string& featureID, const std::string& json) override;
    /// Publishes a feature's definition (no answer asked for). Errors as `SetProperties`.
    base::Error SetDefinition(const std::string& featureID, const std::vector<std::string>& definition) override;
    /// A merge at path of the gateway thing (action is not used). Error: "GatewayID is empty".
    base::Error PublishGateway(const std::string& action, const std::string& path, const std::string& value) override;
    /// Like `PublishGateway`, asking for an answer; cb gets its status on the dispatcher task. A failed
    /// publication is logged and cb is not called.
    base::Error PublishGatewayWithCallback(const std::string& action, const std::string& path, const std::string& value,
                                           std::function<void(int status)> cb) override;
    /// Retrieves "/features/FEATURE" + path of the service thing ("/" for an empty feature id) and waits for the
    /// answer for at most the get time-out. Errors: the id split's before the gateway is known, a failed
    /// publication, "no response within %v", "connector stopped", and a call on the dispatcher task.
    base::Result<GetResponse> Get(const std::string& featureID, const std::string& path) override;
    /// When enabled, retrieves the whole service thing (its answer is dispatched like a twin change). Errors:
    /// "GatewayID is empty"; "unknown thingID" for a non-empty id that is not the service thing's.
    base::Error EnableFeatureSynchronization(const std::string& fullThingID, bool isEnabled) override;
    /// Queues an envelope: replies to live messages on their reply topic, everything else on the event topic.
    void PublishCommand(const dittoprotocol::DittoPayload& envelope);
    /// Queues an envelope as a request with a fresh correlation id; handler gets the answer on the dispatcher
    /// task. Error: "connector stopped".
    base::Error PublishRequest(const dittoprotocol::DittoPayload& envelope, ResponseHandler handler);

  private:
    friend class testing::ConnectorPeer;
    struct inboxMessage {
        std::string topic;
        std::string payload;
    };
    struct registeredHandler {
        ResponseHandler handler;
        base::Time since;
    };

    // Dispatcher.
    void loop();
    /// Handles one event; with block false returns false at once when none is ready. Sets done at quit.
    bool step(bool block, bool& done);
    void handleQuit(const std::optional<base::Chan<base::Unit>>& ack);
    void handleConnected(bool connected);
    void tick();
    void expireResponseHandlers();
    [[nodiscard]] bool onDispatcher() const { return base::CurrentTask() == dispatcherTask_.load(); }

    // Connection steps.
    void setState(internalState step);
    void resetState(internalState step);
    void callStatusCallbacks(bool established);
    void connectClient();
    void subscribeEdgeTopics();
    void unsubscribeAll();
    base::Error subscribeToGatewayThings();
    void handleOverflow(const std::string& dropped);
    void handleEdgeTopicMessage(const std::string& topic, const std::string& payload);
    void handleEdgeStatus(const std::string& payload);
    void handleEdgeThingResponse(const std::string& payload);
    void publishEdgeThingRequest();

    // Inbound dispatch.
    void onMqttMessage(const std::string& topic, const std::string& payload);
    void handleInbound(const std::string& topic, const std::string& payload);
    base::Result<std::optional<dittoprotocol::Message>> filterMqttMessage(const std::string& topic,
                                                                          const std::string& payload);
    bool callResponseHandler(const dittoprotocol::Message& msg);
    void handleMqttMessage(const std::string& topic, const dittoprotocol::Message& msg);
    void handleTwinChannel(const std::string& topic, const dittoprotocol::Message& msg);
    void handleLiveChannel(const std::string& topic, const dittoprotocol::Message& msg);
    void dispatchThing(const dittoprotocol::Message& msg);
    void acknowledgeProperties(const dittoprotocol::DittoPayload& ack);

    // Publishing.
    void publish(const std::string& topic, const std::optional<dittoprotocol::DittoPayload>& envelope);
    void publishNext();
    void flushPropertiesCache();
    bool enqueue(outboxMessage m);
    void setResponseHeaders(dittoprotocol::DittoPayload& envelope);
    void retrieveServiceThing(const std::string& ns, const std::string& thingName);
    void writeThingToGatewayServices();
    void publishWithRetry(const std::string& action, const std::string& path, const std::string& value,
                          base::Duration interval, std::uint64_t generation, const std::shared_ptr<int>& attempt);
    [[nodiscard]] std::string tenantID() const;
    [[nodiscard]] std::string eventTopic(const dittoprotocol::DittoPayload& envelope) const;

    mqttclient::MqttClientPtr mqttClient_;
    logging::LoggerPtr logger_;
    ThingInfo thingInfo_;
    Settings settings_;
    dittohelper::ThingID serviceThingID_;

    base::SharedMutex statusCallbacksMutex_;
    std::vector<ConnectionStateCallback> statusCallbacks_;
    connectionState connectionState_;

    base::Chan<bool> onMqttConnected_{16};
    base::Chan<bool> connectSignal_{0};
    base::Chan<base::Chan<base::Unit>> quitSignal_{0};
    base::Chan<inboxMessage> messageQueue_{64};
    outbox sendMessageQueue_;

    std::int64_t uplinkServiceThingRevision_ = 0;  // dispatcher only
    std::unique_ptr<PropertiesCache> propertiesCache_;
    subscriptionManager subscriptionMgr_;
    subscribedFeatures subcribedFeatures_;

    mutable base::SharedMutex tenantIdMux_;
    std::string tenantId_;

    std::map<std::string, registeredHandler> responseHandlers_;  // dispatcher only
    std::atomic<std::uint64_t> gatewayWriteGeneration_{0};

    std::unique_ptr<base::Ticker> ticker_;
    std::atomic<base::TaskId> dispatcherTask_{0};
    std::atomic<bool> stopped_{false};
    // Set by Disconnect before it signals the dispatcher; the dispatcher marks its client connection attempts,
    // which a broker that never answers can hold for the whole connect time-out.
    std::atomic<bool> quitting_{false};
    std::atomic<bool> connecting_{false};
    std::mutex disconnectMu_;
    base::Context stopCtx_;
    base::CancelFunc cancelStop_;
    base::WaitGroup loopDone_;
    base::WaitGroup tasks_;  // status notifications and retry timers
};

/// The connector over client, with its dispatcher running; no connection is made before `Connect`.
std::shared_ptr<MqttEdgeConnector> NewMqttEdgeConnector(mqttclient::MqttClientPtr client, ThingInfo thingInfo,
                                                        logging::LoggerPtr logger,
                                                        const std::vector<Option>& options = {});

}  // namespace kelvane::mqttconnector
