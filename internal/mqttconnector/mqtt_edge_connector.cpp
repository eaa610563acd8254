#include "internal/mqttconnector/mqtt_edge_connector.h"

#include <utility>

#include "base/json.h"
#include "base/select.h"
#include "base/sprintf.h"
#include "internal/mqttconnector/text.h"

namespace kelvane::mqttconnector {

namespace {

constexpr std::string_view kEdgeTopics = "edge/#";
constexpr std::string_view kEdgeStatusTopic = "edge/connection/remote/status";
constexpr std::string_view kEdgeRequestTopic = "edge/thing/request";
constexpr std::string_view kEdgeResponseTopic = "edge/thing/response";
constexpr std::string_view kCommandTopics = "command//+/req/#";
// Publications a sender may add beyond the queue's 16 while a callback holds the dispatcher.
constexpr std::size_t kBusyAllowance = 1024;

struct connectionStatus {
    bool connected = false;
    std::int64_t timestamp = 0;
    std::string cause;
};
constexpr std::string_view JsonName(const connectionStatus*) { return "connectionStatus"; }
constexpr auto JsonFields(const connectionStatus*) {
    using base::json::Always;
    return std::make_tuple(Always("connected", &connectionStatus::connected),
                           Always("timestamp", &connectionStatus::timestamp),
                           Always("cause", &connectionStatus::cause));
}

struct edgeThingResponse {
    std::string deviceId;
    std::string tenantId;
    std::string policyId;
};
constexpr std::string_view JsonName(const edgeThingResponse*) { return "edgeThingResponse"; }
constexpr auto JsonFields(const edgeThingResponse*) {
    using base::json::Always;
    return std::make_tuple(Always("deviceId", &edgeThingResponse::deviceId),
                           Always("tenantId", &edgeThingResponse::tenantId),
                           Always("policyId", &edgeThingResponse::policyId));
}

// The gateway thing id must be "namespace:name"; both parts end up in MQTT topic levels and Ditto topics.
base::Error splitNamespaceAndThingID(const std::string& id) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = id.find(':', start);
        parts.push_back(id.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    if (parts.size() < 2) {
        return base::Error::New(base::Sprintf("missing namespace or thingID in gatewayThingID '%s'", logText(id)));
    }
    if (parts.size() > 2) {
        return base::Error::New(
            base::Sprintf("unexpected third element '%s' in gatewayThingID: '%s'", logText(parts[2]), logText(id)));
    }
    if (!isTopicToken(parts[0]) || !isTopicToken(parts[1])) {
        return base::Error::New(base::Sprintf("malformed namespace or thingID in gatewayThingID '%s'", logText(id)));
    }
    return {};
}

}  // namespace

Option WithTickerInterval(base::Duration d) {
    return [d](Settings& s) { s.tickerInterval = d; };
}
Option WithRetryInterval(base::Duration d) {
    return [d](Settings& s) { s.retryInterval = d; };
}
Option WithGetTimeout(base::Duration d) {
    return [d](Settings& s) { s.getTimeout = d; };
}
Option WithResponseHandlerExpiry(base::Duration d) {
    return [d](Settings& s) { s.responseHandlerExpiry = d; };
}
Option WithMaxPayloadBytes(std::size_t n) {
    return [n](Settings& s) { s.maxPayloadBytes = n; };
}
Option WithClock(base::ClockPtr clock) {
    return [clock = std::move(clock)](Settings& s) { s.clock = clock; };
}

std::shared_ptr<MqttEdgeConnector> NewMqttEdgeConnector(mqttclient::MqttClientPtr client, ThingInfo thingInfo,
                                                        logging::LoggerPtr logger, const std::vector<Option>& options) {
    Settings settings;
    for (const auto& o : options) {
        o(settings);
    }
    return std::make_shared<MqttEdgeConnector>(std::move(client), std::move(thingInfo), std::move(logger),
                                               std::move(settings));
}

MqttEdgeConnector::MqttEdgeConnector(mqttclient::MqttClientPtr client, ThingInfo thingInfo, logging::LoggerPtr logger,
                                     Settings settings)
    : mqttClient_(std::move(client)),
      logger_(std::move(logger)),
      thingInfo_(std::move(thingInfo)),
      settings_(std::move(settings)),
      connectionState_(logger_),
      sendMessageQueue_(16, kBusyAllowance),
      propertiesCache_(NewPropertiesCache(logger_)),
      stopCtx_(base::Context::Background()) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stopCtx_ = ctx;
    cancelStop_ = cancel;
    ticker_ = settings_.clock->NewTicker(settings_.tickerInterval);

    // The client's delivery task may outlive this object: the callbacks hold only copies of what they need.
    mqttClient_->SetCallbackHandler([queue = messageQueue_, logger = logger_, max = settings_.maxPayloadBytes](
                                        const std::string& topic, const std::string& payload) mutable {
        if (payload.size() > max) {
            logger->Warnf("Discard inbound message: payload of %d bytes on topic '%s' exceeds %d bytes", payload.size(),
                          logText(topic), max);
            return;
        }
        queue.Send(inboxMessage{topic, payload});
    });
    // An empty topic never comes from the broker: it marks a burst the client had to drop part of.
    mqttClient_->SetOverflowHandler([queue = messageQueue_](std::size_t dropped) mutable {
        queue.Send(inboxMessage{"", std::to_string(dropped)});
    });
    mqttClient_->SetConnectedHandler([queue = onMqttConnected_, logger = logger_](bool connected) mutable {
        logger->Infof("Mqtt connection status: %t", connected);
        queue.Send(connected);
    });
    if (settings_.runDispatcher) {
        base::Go(loopDone_, [this] { loop(); });
    }
}

MqttEdgeConnector::~MqttEdgeConnector() {
    Disconnect();
    if (!onDispatcher()) {
        loopDone_.Wait();
    }
}

void MqttEdgeConnector::Connect() {
    if (!connectSignal_.Send(true)) {
        logger_->Warn("Connect ignored: the connector was disconnected");
    }
}

void MqttEdgeConnector::Disconnect() {
    std::lock_guard lock(disconnectMu_);
    if (stopped_.load()) {
        return;
    }
    logger_->Info("Disconnect");
    if (settings_.runDispatcher && !onDispatcher()) {
        quitting_.store(true);
        if (connecting_.load()) {
            // The dispatcher waits for a connection attempt: the client's Disconnect ends it.
            mqttClient_->Disconnect(0);
        }
        base::Chan<base::Unit> ack(1);
        if (quitSignal_.Send(ack)) {
            ack.Recv();
        }
    } else {
        // On the dispatcher itself (a callback) or without one: its loop ends at its next step.
        handleQuit(std::nullopt);
    }
    stopped_.store(true);
    tasks_.Wait();
}

bool MqttEdgeConnector::ConnectionState() const { return connectionState_.GetExternalState(); }

void MqttEdgeConnector::OnConnectionStateChanged(ConnectionStateCallback callback) {
    std::unique_lock lock(statusCallbacksMutex_);
    statusCallbacks_.push_back(std::move(callback));
}

void MqttEdgeConnector::loop() {
    dispatcherTask_.store(base::CurrentTask());
    bool done = false;
    while (!done) {
        step(true, done);
    }
}

bool MqttEdgeConnector::step(bool block, bool& done) {
    if (!ticker_) {
        done = true;
        return false;
    }
    bool handled = true;
    // The order is the priority when several sources are ready: control first, then the tick and outbound
    // publications (so that the publications an inbound message causes go out before the next one is taken).
    base::Select sel;
    sel.Recv(quitSignal_,
             [&](const std::optional<base::Chan<base::Unit>>& ack) {
                 handleQuit(ack);
                 done = true;
             })
        .Recv(onMqttConnected_,
              [&](std::optional<bool> v) {
                  if (v) {
                      handleConnected(*v);
                  }
              })
        .Recv(connectSignal_,
              [&](std::optional<bool> v) {
                  if (v) {
                      connectClient();
                  }
              })
        .Recv(ticker_->C(), [&](const std::optional<base::Time>&) { tick(); })
        .Recv(sendMessageQueue_.Ready(), [&](const std::optional<base::Unit>&) { publishNext(); })
        .Recv(messageQueue_, [&](std::optional<inboxMessage> m) {
            if (m) {
                if (m->topic.empty()) {
                    handleOverflow(m->payload);
                } else if (m->topic.starts_with("edge/")) {
                    handleEdgeTopicMessage(m->topic, m->payload);
                } else {
                    handleInbound(m->topic, m->payload);
                }
            }
        });
    if (!block) {
        sel.Default([&] { handled = false; });
    }
    sel.Wait();
    return handled;
}

void MqttEdgeConnector::handleQuit(const std::optional<base::Chan<base::Unit>>& ack) {
    mqttClient_->Disconnect(0);
    ticker_.reset();  // ends the real clock's ticker task
    cancelStop_();
    // Every sender still waiting returns; later senders fail at once.
    quitSignal_.Close();
    connectSignal_.Close();
    messageQueue_.Close();
    onMqttConnected_.Close();
    sendMessageQueue_.Close();
    responseHandlers_.clear();
    if (ack) {
        auto a = *ack;
        a.TrySend({});
    }
}

void MqttEdgeConnector::handleConnected(bool connected) {
    if (connected) {
        setState(MQTT_CLIENT_CONNECTED);
        subscribeEdgeTopics();
        return;
    }
    resetState(MQTT_CLIENT_CONNECTED);
    logger_->Info("Unsubscribing");
    unsubscribeAll();
}

void MqttEdgeConnector::setState(internalState step) {
    auto [changed, established] = connectionState_.SetInternalState(step);
    if (changed) {
        callStatusCallbacks(established);
    }
}

void MqttEdgeConnector::resetState(internalState step) {
    auto [changed, established] = connectionState_.ResetInternalState(step);
    if (changed) {
        callStatusCallbacks(established);
    }
}

void MqttEdgeConnector::callStatusCallbacks(bool established) {
    base::Go(tasks_, [this, established] {
        std::shared_lock lock(statusCallbacksMutex_);
        if (statusCallbacks_.empty()) {
            logger_->Info("No status callbacks registered");
            return;
        }
        logger_->Debugf("Call %d status callbacks: connection = %t", statusCallbacks_.size(), established);
        for (const auto& cb : statusCallbacks_) {
            cb(established);
        }
    });
}

void MqttEdgeConnector::connectClient() {
    connecting_.store(true);
    base::Error err = quitting_.load() ? base::Error::New("connector stopped") : mqttClient_->Connect();
    connecting_.store(false);
    if (err) {
        connectionState_.SetLastFailedStep(MQTT_CLIENT_CONNECTED, err, true);
    }
}

void MqttEdgeConnector::subscribeEdgeTopics() {
    if (base::Error err = mqttClient_->Subscribe(std::string(kEdgeTopics), 1)) {
        connectionState_.SetLastFailedStep(EDGE_TOPIC_SUBSCRIBED, err, true);
        return;
    }
    connectionState_.SetInternalState(EDGE_TOPIC_SUBSCRIBED);
}

void MqttEdgeConnector::unsubscribeAll() {
    if (base::Error err = mqttClient_->Unsubscribe(std::string(kEdgeTopics))) {
        logger_->Errorf("Unsubscribe failed for topic '%s': %v", kEdgeTopics, err);
    }
    logger_->Infof("Unsubscribe for %s", kCommandTopics);
    if (base::Error err = mqttClient_->Unsubscribe(std::string(kCommandTopics))) {
        logger_->Errorf("Unsubscribe failed for topic '%s': %v", kCommandTopics, err);
    }
}

base::Error MqttEdgeConnector::subscribeToGatewayThings() {
    logger_->Infof("Subscribe for %s", kCommandTopics);
    base::Error err = mqttClient_->Subscribe(std::string(kCommandTopics), 1);
    if (err) {
        connectionState_.SetLastFailedStep(GATEWAY_THINGS_SUBSCRIBED, err, true);
    } else {
        connectionState_.SetInternalState(GATEWAY_THINGS_SUBSCRIBED);
    }
    return err;
}

void MqttEdgeConnector::tick() {
    expireResponseHandlers();
    internalState failed = connectionState_.GetLastFailedStep();
    if (failed == 0) {
        // A request that was sent but never answered is no failure of ours, yet without an answer the chain
        // would stall until the edge agent reports its status again.
        internalState done = connectionState_.Internal();
        if ((done & EDGE_AGENT_CONNECTED) != 0 && (done & GATEWAY_THING_ID_KNOWN) == 0) {
            logger_->Warnf("No answer to %s yet - requesting again", kEdgeRequestTopic);
            publishEdgeThingRequest();
        }
        flushPropertiesCache();
        return;
    }
    logger_->Warnf("Retry last failed step: %s", stateString(failed, true));
    switch (failed) {
        case MQTT_CLIENT_CONNECTED:
            connectClient();
            break;
        case EDGE_TOPIC_SUBSCRIBED:
            subscribeEdgeTopics();
            break;
        case EDGE_TOPICS_REQUESTED:
        case GATEWAY_THING_ID_KNOWN:
            publishEdgeThingRequest();
            break;
        case GATEWAY_THINGS_SUBSCRIBED:
            if (!subscribeToGatewayThings()) {
                writeThingToGatewayServices();
            }
            break;
        case ADD_TO_GATEWAY_SERVICES:
            writeThingToGatewayServices();
            break;
        default:
            break;
    }
}

void MqttEdgeConnector::expireResponseHandlers() {
    base::Time now = settings_.clock->Now();
    for (auto it = responseHandlers_.begin(); it != responseHandlers_.end();) {
        if (now.Sub(it->second.since) >= settings_.responseHandlerExpiry) {
            logger_->Warnf("No response for corrId '%s' within %v - response handler dropped", it->first,
                           settings_.responseHandlerExpiry);
            it = responseHandlers_.erase(it);
        } else {
            ++it;
        }
    }
}

void MqttEdgeConnector::handleOverflow(const std::string& dropped) {
    // The dropped messages may have carried twin changes that no later revision gap would reveal.
    auto ids = serviceThingID_.SplitNamespaceAndThingID();
    if (!ids) {
        logger_->Warnf("%s inbound messages were dropped", dropped);
        return;
    }
    logger_->Warnf("%s inbound messages were dropped - retrieving the complete thing", dropped);
    retrieveServiceThing(ids->first, ids->second);
}

void MqttEdgeConnector::handleEdgeTopicMessage(const std::string& topic, const std::string& payload) {
    logger_->Infof("Incoming MQTT message: topic: %s, payload: %s", logText(topic), logText(payload));
    if (topic == kEdgeStatusTopic) {
        handleEdgeStatus(payload);
    } else if (topic == kEdgeResponseTopic) {
        handleEdgeThingResponse(payload);
    }
}

void MqttEdgeConnector::handleEdgeStatus(const std::string& payload) {
    auto status = base::json::Unmarshal<connectionStatus>(payload);
    if (!status) {
        logger_->Errorf("Could not parse message. Payload: '%s', err: '%s'", logText(payload), status.error().Text());
        return;
    }
    logger_->Infof("Connection message: Connected: %t, timestamp: '%d', cause: '%s'", status->connected,
                   status->timestamp, logText(status->cause));
    if (status->connected) {
        setState(EDGE_AGENT_CONNECTED);
        // Never waits: the dispatcher's own publications always find room.
        enqueue(outboxMessage{std::string(kEdgeRequestTopic), 1, std::nullopt, nullptr});
        return;
    }
    propertiesCache_->Clear();
    resetState(EDGE_AGENT_CONNECTED);
}

void MqttEdgeConnector::handleEdgeThingResponse(const std::string& payload) {
    auto resp = base::json::Unmarshal<edgeThingResponse>(payload);
    if (!resp) {
        logger_->Errorf("Could not parse message. Payload: '%s', err: '%s'", logText(payload), resp.error().Text());
        connectionState_.SetLastFailedStep(GATEWAY_THING_ID_KNOWN, resp.error(), true);
        return;
    }
    if (base::Error err = splitNamespaceAndThingID(resp->deviceId)) {
        logger_->Warnf("Ignoring malformed gateway thingID '%s', err: '%s'", logText(resp->deviceId), err.Text());
        return;
    }
    // The tenant id becomes a topic level of every event topic.
    if (!resp->tenantId.empty() && !isTopicToken(resp->tenantId)) {
        logger_->Warnf("Ignoring malformed tenantId '%s'", logText(resp->tenantId));
        return;
    }
    {
        std::unique_lock lock(tenantIdMux_);
        tenantId_ = resp->tenantId;
    }
    bool hasServiceIDChanged = serviceThingID_.Set(resp->deviceId, thingInfo_.ThingID);
    if (hasServiceIDChanged) {
        logger_->Infof("GatewayThingID changed to: %s", resp->deviceId);
        uplinkServiceThingRevision_ = 0;
        propertiesCache_->Clear();
    }
    auto [hasStateChanged, established] = connectionState_.SetInternalState(GATEWAY_THING_ID_KNOWN);
    if (hasServiceIDChanged || hasStateChanged) {
        callStatusCallbacks(established);
        if (subscribeToGatewayThings()) {
            logger_->Errorf("Error subscribing for thing: %s:%s", resp->deviceId, thingInfo_.ThingID);
        } else {
            writeThingToGatewayServices();
        }
    }
}

}  // namespace kelvane::mqttconnector
