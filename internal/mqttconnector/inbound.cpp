// Inbound twin and live messages from "command//+/req/#", on the dispatcher task.

#include <charconv>
#include <utility>

#include "base/json.h"
#include "base/sprintf.h"
#include "internal/mqttconnector/mqtt_edge_connector.h"
#include "internal/mqttconnector/text.h"

namespace kelvane::mqttconnector {

namespace {

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = s.find(sep, start);
        out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) {
            return out;
        }
        start = pos + 1;
    }
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::string_view sep) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (i > from) {
            out += sep;
        }
        out += parts[i];
    }
    return out;
}

// A definition as a list of texts, one per element; a value that is not an array counts as a list of one.
std::vector<std::string> definitionList(const base::json::Node& n) {
    auto text = [](const base::json::Node& e) { return e.IsString() ? e.String() : e.Dump(); };
    std::vector<std::string> out;
    if (!n.IsArray()) {
        out.push_back(text(n));
        return out;
    }
    for (const auto& e : n.Elements()) {
        out.push_back(text(e));
    }
    return out;
}

// The definition entry of one feature, or none when the message does not concern its definition.
std::optional<std::vector<std::string>> getDefinitionOfFeature(const std::string& featureID, const std::string& path,
                                                               const std::optional<base::json::Value>& value) {
    std::string featurePath = base::Sprintf("/features/%s", featureID);
    std::string definitionPath = base::Sprintf("%s/definition", featurePath);
    if (path == "/") {
        if (value && value->Get(dittohelper::DittoToJsonPath(featurePath))) {
            if (auto def = value->Get(dittohelper::DittoToJsonPath(definitionPath))) {
                return definitionList(*def);
            }
        }
        return std::vector<std::string>{};
    }
    if (path == featurePath) {
        if (value) {
            if (auto def = value->Get("definition")) {
                return definitionList(*def);
            }
        }
        return std::vector<std::string>{};
    }
    if (path == definitionPath) {
        if (value && value->Root().IsArray()) {
            std::vector<std::string> out;
            for (const auto& e : value->Root().Elements()) {
                if (!e.IsString()) {
                    return std::vector<std::string>{};
                }
                out.push_back(e.String());
            }
            return out;
        }
        return std::vector<std::string>{};
    }
    return std::nullopt;
}

// Removes prefix from pointer when it is a whole-segment prefix ("/features/A" is not a prefix of
// "/features/AB/desiredProperties"); false when it is not.
bool cutPrefix(std::string& pointer, const std::string& prefix) {
    if (!pointer.starts_with(prefix)) {
        return false;
    }
    if (pointer.size() > prefix.size() && pointer[prefix.size()] != '/' && !prefix.ends_with('/')) {
        return false;
    }
    pointer.erase(0, prefix.size());
    return true;
}

// "rev:N" or "\"rev:N\"" of an etag header.
base::Result<std::int64_t> revisionOfETag(std::string_view etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
        etag = etag.substr(1, etag.size() - 2);
    }
    if (etag.starts_with("rev:")) {
        etag.remove_prefix(4);
    }
    std::int64_t v = 0;
    const char* end = etag.data() + etag.size();
    auto [p, ec] = std::from_chars(etag.data(), end, v);
    if (ec != std::errc() || p != end) {
        return base::Error::New(
            base::Sprintf("strconv.Atoi: parsing %q: %s", etag,
                          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    }
    return v;
}

}  // namespace

int MqttEdgeConnector::Subscribe(const std::string& featureID, DefinitionCallback definitionCb,
                                 DesiredPropertiesCallback desiredCb) {
    int handle = subscriptionMgr_.Subscribe(featureID, std::move(definitionCb), std::move(desiredCb));
    subcribedFeatures_.Add(handle, featureID);
    logger_->Debugf("Subscribed for %s", featureID);
    return handle;
}

int MqttEdgeConnector::SubscribeForMessages(const std::string& featureID, MessageCallback messageCb) {
    return subscriptionMgr_.SubscribeForMessages(featureID, std::move(messageCb));
}

void MqttEdgeConnector::Unsubscribe(int handle) {
    subscriptionMgr_.Unsubscribe(handle);
    subcribedFeatures_.Remove(handle);
}

void MqttEdgeConnector::handleInbound(const std::string& topic, const std::string& payload) {
    auto filtered = filterMqttMessage(topic, payload);
    if (!filtered) {
        logger_->Warnf("Discard inbound message: %s", filtered.error().Text());
        return;
    }
    if (!*filtered) {
        return;
    }
    const dittoprotocol::Message& msg = **filtered;
    logger_->Debugf("Incoming ditto message: topic: '%s', corrID: '%s', rev: %d", logText(topic),
                    logText(msg.Payload.Headers.CorrelationId), msg.Payload.Revision);
    logger_->Debugf("MessagePayload: '%s'", logText(payload));

    if (msg.Action == "errors-response") {
        callResponseHandler(msg);
        if (msg.Payload.Status == 404 || msg.Payload.Status == 412) {
            logger_->Debugf("errors-response with status %d for corrId '%s' - successful ack", msg.Payload.Status,
                            logText(msg.Payload.Headers.CorrelationId));
            acknowledgeProperties(msg.Payload);
        }
        return;
    }
    if (msg.Action == "retrieve-response") {
        if (!callResponseHandler(msg)) {
            handleMqttMessage(topic, msg);
        }
        return;
    }
    if (msg.Action == "merge-response") {
        callResponseHandler(msg);
        acknowledgeProperties(msg.Payload);
        return;
    }
    handleMqttMessage(topic, msg);
}

base::Result<std::optional<dittoprotocol::Message>> MqttEdgeConnector::filterMqttMessage(const std::string& topic,
                                                                                         const std::string& payload) {
    auto parsed = dittoprotocol::ParseMessage(topic, payload);
    if (!parsed) {
        logger_->Warnf("Unable to parse message with topic '%s'. Err: %s", logText(topic),
                       logText(parsed.error().Text()));
        return parsed.error();
    }
    auto ids = serviceThingID_.SplitNamespaceAndGatewayID();
    if (!ids) {
        return base::Error::New("gateway thing id not yet known");
    }
    const auto& [ns, gatewayID] = *ids;
    const dittoprotocol::Topic& t = parsed->Payload.Topic;
    if (t.Namespace != ns) {
        return base::Error::New(base::Sprintf("unexpected namespace. Got '%s', expected '%s': '%s'",
                                              logText(t.Namespace), ns, logText(parsed->Payload.String())));
    }
    // The gateway thing itself, or a thing below it ("gateway:name"); a mere common prefix is neither.
    bool isGateway = t.ThingID == gatewayID;
    bool belowGateway =
        t.ThingID.size() > gatewayID.size() && t.ThingID.starts_with(gatewayID) && t.ThingID[gatewayID.size()] == ':';
    if (!isGateway && !belowGateway) {
        return base::Error::New(base::Sprintf("expected gatewayID not part of thingID. Got '%s', expected '%s': '%s'",
                                              logText(t.ThingID), gatewayID, logText(parsed->Payload.String())));
    }
    if (belowGateway && t.ThingID != gatewayID + ":" + thingInfo_.ThingID) {
        return std::optional<dittoprotocol::Message>();  // another thing of the gateway
    }
    return std::optional<dittoprotocol::Message>(std::move(*parsed));
}

bool MqttEdgeConnector::callResponseHandler(const dittoprotocol::Message& msg) {
    auto it = responseHandlers_.find(msg.Payload.Headers.CorrelationId);
    if (it == responseHandlers_.end()) {
        return false;
    }
    ResponseHandler handler = std::move(it->second.handler);
    responseHandlers_.erase(it);
    busyGuard busy(sendMessageQueue_);
    handler(msg, base::Error());
    return true;
}

void MqttEdgeConnector::acknowledgeProperties(const dittoprotocol::DittoPayload& ack) {
    (void)propertiesCache_->Pop(ack);
    flushPropertiesCache();
}

void MqttEdgeConnector::handleMqttMessage(const std::string& topic, const dittoprotocol::Message& msg) {
    const dittoprotocol::Topic& t = msg.Payload.Topic;
    auto ids = serviceThingID_.SplitNamespaceAndThingID();
    if (!ids || t.ThingID != ids->second) {
        logger_->Debugf("Discarding message for thingID '%s'", logText(t.ThingID));
        return;
    }
    logger_->Infof("Incoming ditto message: topic: '%s', reqID: '%s', thingID: '%s', path: '%s', rev: %d",
                   logText(topic), logText(msg.RequestID), base::Sprintf("%s:%s", t.Namespace, t.ThingID),
                   logText(msg.Payload.Path), msg.Payload.Revision);
    logger_->Debugf("MessagePayload: '%s'", logText(msg.Payload.Value));
    if (t.Channel == "live") {
        handleLiveChannel(topic, msg);
    } else if (t.Channel == "twin") {
        handleTwinChannel(topic, msg);
    } else {
        logger_->Errorf("Discarding message: unknown channel '%s'", logText(t.Channel));
    }
}

void MqttEdgeConnector::handleTwinChannel(const std::string& topic, const dittoprotocol::Message& msg) {
    const auto& p = msg.Payload;
    bool isChange = msg.Action == "created" || msg.Action == "modified" || msg.Action == "merged";
    bool isFullRetrieve = p.Path == "/" && p.Topic.Action == "retrieve";
    if (!isChange && !isFullRetrieve) {
        logger_->Debug("Incoming message without revision - skip extracting and disptaching DesiredProperties");
        return;
    }
    std::int64_t revision = 0;
    if (isChange) {
        revision = p.Revision;
    } else {
        base::Error err;
        if (topic.find("retrieve-response") != std::string::npos) {
            auto r = revisionOfETag(p.Headers.ETag);
            if (r) {
                revision = *r;
            } else {
                err = r.error();
            }
        } else {
            err = base::Error::New("revision not found");
        }
        if (err) {
            logger_->Errorf("Revision expected, but not found: %s", logText(err.Text()));
        }
    }
    if (revision < uplinkServiceThingRevision_) {
        logger_->Warnf(
            "Message order messed up for DesiredProperties: Old rev: %d, new rev: %d. Retrieving complete thing.",
            uplinkServiceThingRevision_, revision);
        retrieveServiceThing(p.Topic.Namespace, p.Topic.ThingID);
        return;
    }
    uplinkServiceThingRevision_ = revision;
    dispatchThing(msg);
}

void MqttEdgeConnector::dispatchThing(const dittoprotocol::Message& msg) {
    const std::string& path = msg.Payload.Path;
    const std::string& raw = msg.Payload.Value;
    std::optional<base::json::Value> value;
    if (!raw.empty()) {
        if (auto v = base::json::Value::Parse(raw)) {
            value = std::move(*v);
        }
    }
    std::vector<std::string> features = subcribedFeatures_.FeatureIDs();

    std::map<std::string, std::vector<std::string>> definitions;
    for (const auto& f : features) {
        if (auto def = getDefinitionOfFeature(f, path, value)) {
            definitions.emplace(f, std::move(*def));
        }
    }
    {
        busyGuard busy(sendMessageQueue_);
        subscriptionMgr_.DispatchDefinition(msg.Action, definitions);
    }

    logger_->Debugf("getDesiredProperties: '%s', '%s'", logText(path), logText(raw));
    std::map<std::string, desiredPropertieChange> changes;
    std::vector<std::string> elements = split(path, '/');
    if (elements.size() <= 4) {
        for (const auto& f : features) {
            std::string pointer = base::Sprintf("/features/%s/desiredProperties", f);
            if (path == pointer) {
                changes[f] = {"", raw};
            }
            if (path != "/" && !cutPrefix(pointer, path)) {
                continue;  // the message is about another feature
            }
            if (value) {
                if (auto member = value->Get(dittohelper::DittoToJsonPath(pointer))) {
                    changes[f] = {"", std::string(member->Raw().empty() ? member->Dump() : member->Raw())};
                }
            }
        }
    } else if (elements.size() > 5) {
        for (const auto& f : features) {
            if (f == elements[2]) {
                changes[f] = {join(elements, 4, "/"), raw};
            }
        }
    }
    if (changes.empty()) {
        logger_->Info("DesiredProperties not yet available");
        return;
    }
    busyGuard busy(sendMessageQueue_);
    subscriptionMgr_.DispatchDesiredProperties(msg.Action, changes);
}

void MqttEdgeConnector::handleLiveChannel(const std::string& topic, const dittoprotocol::Message& msg) {
    const auto& p = msg.Payload;
    std::string thingID = base::Sprintf("%s:%s", p.Topic.Namespace, p.Topic.ThingID);
    std::vector<std::string> elements = split(p.Path, '/');
    if (elements.size() < 6) {
        logger_->Warnf("Discarding message with topic '%s' and unexpected path '%s' (expected 6 path elements)",
                       logText(topic), logText(p.Path));
        return;
    }
    if (elements[1] != "features" || elements[3] != "inbox" || elements[4] != "messages") {
        logger_->Debugf("Discarding message with topic %s", logText(topic));
        return;
    }
    const std::string& featureID = elements[2];
    const std::string& subject = elements[5];
    // The reply goes back to the thing the request named, as a fresh envelope per call.
    std::weak_ptr<MqttEdgeConnector> weak = weak_from_this();
    ResponseFunc respond = [weak, thingID, featureID, subject, corrID = p.Headers.CorrelationId, ns = p.Topic.Namespace,
                            thing = p.Topic.ThingID](int status, const std::string& body) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        dittoprotocol::DittoPayload reply =
            dittoprotocol::MakeDittoResponse(thingID, base::Sprintf("/features/%s", featureID), subject, corrID, status,
                                             dittoprotocol::ResponsePayload{"application/json", body});
        reply.Topic.Namespace = ns;
        reply.Topic.ThingID = thing;
        self->PublishCommand(reply);
    };
    busyGuard busy(sendMessageQueue_);
    subscriptionMgr_.DispatchMessage(thingID, featureID, subject, p.Value, respond);
}

}  // namespace kelvane::mqttconnector
