// Everything the connector sends towards the cloud.

#include <utility>

#include "base/check.h"
#include "base/json.h"
#include "base/select.h"
#include "base/sprintf.h"
#include "base/uuid.h"
#include "internal/mqttconnector/mqtt_edge_connector.h"
#include "internal/mqttconnector/text.h"

namespace kelvane::mqttconnector {

namespace {

constexpr std::string_view kEdgeRequestTopic = "edge/thing/request";

bool isWriteSuccess(int status) {
    return status == 200 || status == 201 || status == 202 || status == 204 || status == 412;
}

}  // namespace

std::string MqttEdgeConnector::tenantID() const {
    std::shared_lock lock(tenantIdMux_);
    return tenantId_;
}

std::string MqttEdgeConnector::eventTopic(const dittoprotocol::DittoPayload& envelope) const {
    return base::Sprintf("%s/%s/%s:%s", dittoprotocol::PublishingMethodEvent, tenantID(), envelope.Topic.Namespace,
                         envelope.Topic.ThingID);
}

bool MqttEdgeConnector::enqueue(outboxMessage m) {
    std::optional<dittoprotocol::DittoPayload> payload = m.payload;
    std::string topic = m.topic;
    switch (sendMessageQueue_.Put(std::move(m), onDispatcher())) {
        case outbox::PutResult::Queued:
            return true;
        case outbox::PutResult::Closed:
            logger_->Debugf("Connector stopped: publication on topic '%s' dropped", topic);
            return false;
        case outbox::PutResult::Refused:
            break;
    }
    logger_->Errorf("Outbound queue full while a callback holds the dispatcher: publication on topic '%s' dropped",
                    topic);
    if (payload) {
        // A feature's properties in flight go out again with the next flush.
        (void)propertiesCache_->PrepareRetryIfLatest(*payload);
    }
    return false;
}

void MqttEdgeConnector::publishNext() {
    std::optional<outboxMessage> m = sendMessageQueue_.Take();
    if (!m) {
        return;
    }
    if (m->responseHandler) {
        KELVANE_CHECK(m->payload && !m->payload->Headers.CorrelationId.empty(),
                      base::Sprintf("No correlation ID found for request with topic: '%s' and path: '%s'", m->topic,
                                    m->payload ? m->payload->Path : std::string()));
        responseHandlers_[m->payload->Headers.CorrelationId] = {std::move(m->responseHandler), settings_.clock->Now()};
    }
    publish(m->topic, m->payload);
}

void MqttEdgeConnector::publish(const std::string& topic, const std::optional<dittoprotocol::DittoPayload>& envelope) {
    std::string payload = "{}";
    base::Error err;
    if (envelope) {
        auto text = dittoprotocol::MarshalDittoPayload(*envelope);
        if (text) {
            payload = std::move(*text);
            logger_->Debugf("Publishing topic:'%s', corrID: '%s', message: '%s'", topic,
                            envelope->Headers.CorrelationId, payload);
        } else {
            err = text.error();
        }
    } else {
        logger_->Debugf("Publishing topic:'%s', message: '%s'", topic, payload);
    }
    if (!err) {
        err = mqttClient_->Publish(topic, 1, false, payload);
    }
    if (!err) {
        if (topic == kEdgeRequestTopic) {
            connectionState_.SetInternalState(EDGE_TOPICS_REQUESTED);
        }
        return;
    }
    logger_->Errorf("Could not publish topic: '%s', err: '%s'", topic, err.Text());
    if (topic == kEdgeRequestTopic) {
        connectionState_.SetLastFailedStep(EDGE_TOPICS_REQUESTED, err, true);
    } else if (envelope && envelope->Topic.Action == "retrieve") {
        auto it = responseHandlers_.find(envelope->Headers.CorrelationId);
        if (it != responseHandlers_.end()) {
            ResponseHandler handler = std::move(it->second.handler);
            responseHandlers_.erase(it);
            busyGuard busy(sendMessageQueue_);
            handler(std::nullopt, err);
        }
    } else if (envelope) {
        (void)propertiesCache_->PrepareRetryIfLatest(*envelope);
    }
}

void MqttEdgeConnector::publishEdgeThingRequest() { publish(std::string(kEdgeRequestTopic), std::nullopt); }

void MqttEdgeConnector::flushPropertiesCache() {
    for (const auto& envelope : propertiesCache_->Next()) {
        if (envelope.Headers.ReplyTo.empty()) {
            logger_->Warn("'ReplyTo' header empty: No ack / response will be send on AWS IoT Core based stack");
        }
        std::string topic = eventTopic(envelope);
        logger_->Debugf("Publish from propertiesCache: %s", topic);
        publish(topic, envelope);
    }
}

void MqttEdgeConnector::setResponseHeaders(dittoprotocol::DittoPayload& envelope) {
    std::string tenant = tenantID();
    envelope.Headers.CorrelationId = base::NewUUID();
    envelope.Headers.ResponseRequired = dittoprotocol::ConditionalBool::True;
    if (!tenant.empty()) {
        envelope.Headers.ReplyTo = "command/" + tenant;
    } else {
        logger_->Warn("AWS IoT Core based IoT Stack requires TenantId");
    }
}

void MqttEdgeConnector::PublishCommand(const dittoprotocol::DittoPayload& envelope) {
    dittoprotocol::DittoPayload copy = envelope;
    std::string topic;
    if (copy.Path.find("/outbox/messages/") != std::string::npos) {
        // The request's correlation id comes from outside and becomes a topic level.
        if (!isTopicToken(copy.Headers.CorrelationId)) {
            logger_->Warnf("Reply dropped: correlation-id '%s' cannot stand in a reply topic",
                           logText(copy.Headers.CorrelationId));
            return;
        }
        topic = base::Sprintf("command//%s:%s/res/%s/%d", copy.Topic.Namespace, copy.Topic.ThingID,
                              copy.Headers.CorrelationId, copy.Status);
    } else {
        if (tenantID().empty()) {
            logger_->Warn("AWS IoT Core based Stack requires TenantId");
        }
        topic = eventTopic(copy);
    }
    enqueue(outboxMessage{std::move(topic), 1, std::move(copy), nullptr});
}

base::Error MqttEdgeConnector::PublishRequest(const dittoprotocol::DittoPayload& envelope, ResponseHandler handler) {
    dittoprotocol::DittoPayload copy = envelope;
    copy.Headers.CorrelationId = base::NewUUID();
    std::string tenant = tenantID();
    if (!tenant.empty()) {
        copy.Headers.ReplyTo = "command/" + tenant;
    } else {
        logger_->Warn("AWS IoT Core based stack requires TenantId");
    }
    copy.Headers.ResponseRequired = dittoprotocol::ConditionalBool::True;
    std::string topic = eventTopic(copy);
    if (!enqueue(outboxMessage{std::move(topic), 1, std::move(copy), std::move(handler)})) {
        return base::Error::New("connector stopped");
    }
    return {};
}

base::Error MqttEdgeConnector::SetProperties(const std::string& featureID, const std::string& json) {
    auto ids = serviceThingID_.SplitNamespaceAndThingID();
    if (!ids) {
        return base::Error::New("gatewayThingID unknown");
    }
    // An envelope that cannot be written would stay in flight in the cache for good.
    if (auto checked = base::json::CompactRaw(json); !checked) {
        return checked.error();
    }
    dittoprotocol::DittoPayload envelope =
        dittoprotocol::MakeDittoMerge(ids->first, ids->second, "/features/" + featureID + "/properties", json);
    setResponseHeaders(envelope);
    logger_->Debugf("SetProperties: %s", json);
    if (propertiesCache_->Push(envelope)) {
        PublishCommand(envelope);
    }
    return {};
}

base::Error MqttEdgeConnector::SetDefinition(const std::string& featureID, const std::vector<std::string>& definition) {
    auto list = base::json::Marshal(definition);
    if (!list) {
        return list.error();
    }
    auto ids = serviceThingID_.SplitNamespaceAndThingID();
    if (!ids) {
        return base::Error::New("gatewayThingID unknown");
    }
    PublishCommand(
        dittoprotocol::MakeDittoMerge(ids->first, ids->second, "/features/" + featureID + "/definition", *list));
    return {};
}

base::Error MqttEdgeConnector::PublishGateway(const std::string& /*action*/, const std::string& path,
                                              const std::string& value) {
    auto ids = serviceThingID_.SplitNamespaceAndGatewayID();
    if (!ids) {
        return ids.error();
    }
    PublishCommand(dittoprotocol::MakeDittoMerge(ids->first, ids->second, path, value));
    return {};
}

base::Error MqttEdgeConnector::PublishGatewayWithCallback(const std::string& /*action*/, const std::string& path,
                                                          const std::string& value,
                                                          std::function<void(int status)> cb) {
    auto ids = serviceThingID_.SplitNamespaceAndGatewayID();
    if (!ids) {
        return ids.error();
    }
    auto handler = [logger = logger_, cb = std::move(cb)](const std::optional<dittoprotocol::Message>& msg,
                                                          const base::Error& err) {
        if (err) {
            logger->Errorf("Error on PublishGatewayWithCallback: %v", err);
            return;
        }
        if (cb) {
            cb(msg ? msg->Payload.Status : 0);
        }
    };
    return PublishRequest(dittoprotocol::MakeDittoMerge(ids->first, ids->second, path, value), std::move(handler));
}

base::Result<GetResponse> MqttEdgeConnector::Get(const std::string& featureID, const std::string& path) {
    if (onDispatcher()) {
        return base::Error::New("Get must not be called on the dispatcher task");
    }
    auto ids = serviceThingID_.SplitNamespaceAndThingID();
    if (!ids) {
        return ids.error();
    }
    std::string dittoPath = featureID.empty() ? "/" : "/features/" + featureID + path;
    struct answer {
        std::optional<dittoprotocol::Message> msg;
        base::Error err;
    };
    // Room for the one answer, so a late handler never waits for a caller that has gone.
    base::Chan<answer> answers(1);
    auto handler = [answers](const std::optional<dittoprotocol::Message>& msg, const base::Error& err) mutable {
        answers.TrySend(answer{msg, err});
    };
    if (base::Error err =
            PublishRequest(dittoprotocol::MakeDittoRetrieve(ids->first, ids->second, dittoPath, ""), handler)) {
        return err;
    }
    std::unique_ptr<base::Timer> timer = settings_.clock->NewTimer(settings_.getTimeout);
    std::optional<answer> got;
    bool stopped = false;
    base::Select()
        .Recv(answers, [&](std::optional<answer> a) { got = std::move(a); })
        .Recv(timer->C(), [](const std::optional<base::Time>&) {})
        .Done(stopCtx_, [&] { stopped = true; })
        .Wait();
    timer->Stop();
    if (!got) {
        if (stopped) {
            return base::Error::New("connector stopped");
        }
        return base::Error::New(base::Sprintf("no response within %v", settings_.getTimeout));
    }
    logger_->Debugf("Received response for thing '%s', feature: '%s', path: '%s'", ids->second, featureID, path);
    if (got->err) {
        return got->err;
    }
    if (!got->msg) {
        return base::Error::New("no response");
    }
    return GetResponse{got->msg->Payload.Value, got->msg->Payload.Status};
}

base::Error MqttEdgeConnector::EnableFeatureSynchronization(const std::string& fullThingID, bool isEnabled) {
    auto ids = serviceThingID_.SplitNamespaceAndThingID();
    if (!ids) {
        return ids.error();
    }
    if (!fullThingID.empty() && fullThingID != ids->first + ":" + ids->second) {
        return base::Error::New("unknown thingID");
    }
    if (isEnabled) {
        retrieveServiceThing(ids->first, ids->second);
    }
    return {};
}

void MqttEdgeConnector::retrieveServiceThing(const std::string& ns, const std::string& thingName) {
    logger_->Infof("Retrieve thing: %s:%s", ns, thingName);
    dittoprotocol::DittoPayload envelope = dittoprotocol::MakeDittoRetrieve(ns, thingName, "/", "");
    setResponseHeaders(envelope);
    PublishCommand(envelope);
}

void MqttEdgeConnector::writeThingToGatewayServices() {
    auto thing = serviceThingID_.SplitNamespaceAndThingID();
    auto gateway = serviceThingID_.SplitNamespaceAndGatewayID();
    if (!thing || !gateway) {
        return;
    }
    std::string value = base::Sprintf("{ \"id\": \"%s:%s\" }", gateway->first, thing->second);
    logger_->Infof("Publish '%s' to GatewayServices: '%s'", thingInfo_.GatewayServicesID, value);
    // A new write supersedes the retries of an earlier one.
    std::uint64_t generation = ++gatewayWriteGeneration_;
    publishWithRetry("", "/features/GatewayServices/properties/" + thingInfo_.GatewayServicesID, value,
                     settings_.retryInterval, generation, std::make_shared<int>(0));
}

void MqttEdgeConnector::publishWithRetry(const std::string& action, const std::string& path, const std::string& value,
                                         base::Duration interval, std::uint64_t generation,
                                         const std::shared_ptr<int>& attempt) {
    if (generation != gatewayWriteGeneration_.load()) {
        return;
    }
    ++*attempt;
    auto cb = [this, action, path, value, interval, generation, attempt](int status) {
        if (isWriteSuccess(status)) {
            logger_->Infof("Write '%s' to GatewayServices succeeded with status %d on attempt %d",
                           thingInfo_.GatewayServicesID, status, *attempt);
            return;
        }
        logger_->Errorf("Error writing '%s' to GatewayServices: status %d (attempt %d). Retry in %ds",
                        thingInfo_.GatewayServicesID, status, *attempt,
                        std::chrono::duration_cast<std::chrono::seconds>(interval).count());
        if (generation != gatewayWriteGeneration_.load() || stopCtx_.IsDone()) {
            return;
        }
        std::shared_ptr<base::Timer> timer = settings_.clock->NewTimer(interval);
        base::Go(tasks_, [this, timer, action, path, value, interval, generation, attempt] {
            bool fire = false;
            base::Select()
                .Recv(timer->C(), [&](const std::optional<base::Time>&) { fire = true; })
                .Done(stopCtx_, [] {})
                .Wait();
            timer->Stop();
            if (fire) {
                publishWithRetry(action, path, value, interval, generation, attempt);
            }
        });
    };
    (void)PublishGatewayWithCallback(action, path, value, std::move(cb));
}

}  // namespace kelvane::mqttconnector
