#include "internal/mqttconnector/connection_state.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kelvane::mqttconnector {

std::string stateString(internalState step, bool setForm) {
    switch (step) {
        case MQTT_CLIENT_CONNECTED:
            return setForm ? "MQTT_CLIENT_CONNECTED - Next step: subscribing for edge topics"
                           : "MQTT_CLIENT_DISCONNECTED";
        case EDGE_TOPIC_SUBSCRIBED:
            return setForm ? "EDGE_TOPIC_SUBSCRIBED - Wait for edge topics..." : "EDGE_TOPIC_UNSUBSCRIBED";
        case EDGE_AGENT_CONNECTED:
            return setForm ? "EDGE_AGENT_CONNECTED" : "EDGE_AGENT_DISCONNECTED";
        case EDGE_TOPICS_REQUESTED:
            return "EDGE_TOPICS_REQUESTED";
        case GATEWAY_THING_ID_KNOWN:
            return setForm ? "GATEWAY_THING_ID_KNOWN" : "GATEWAY_THING_ID_UNKNOWN";
        case GATEWAY_THINGS_SUBSCRIBED:
            return setForm ? "GATEWAY_THINGS_SUBSCRIBED" : "GATEWAY_THINGS_UNSUBSCRIBED";
        case ADD_TO_GATEWAY_SERVICES:
            return "ADD_TO_GATEWAY_SERVICES";
        default:
            return "StateUnknown";
    }
}

std::pair<bool, bool> connectionState::SetInternalState(internalState step) {
    std::unique_lock lock(mux_);
    if (step == lastFailedStep_) {
        lastFailedStep_ = 0;
    }
    if ((internal_ & step) != 0) {
        logger_->Infof("Skip already set state transition: %s, external: %t", stateString(step, true), external_);
        return {false, external_};
    }
    if (step == GATEWAY_THING_ID_KNOWN && (internal_ & EDGE_AGENT_CONNECTED) == 0) {
        logger_->Warnf(
            "Skip unexpected state transition: %s before EDGE_AGENT_CONNECTED. Wait for EDGE_AGENT_CONNECTED...",
            stateString(step, true));
        return {false, external_};
    }
    logger_->Infof("Connection state changed: %s", stateString(step, true));
    internal_ |= step;
    if ((internal_ & kEstablished) == kEstablished) {
        bool was = external_;
        external_ = true;
        return {!was, true};
    }
    return {false, false};
}

std::pair<bool, bool> connectionState::ResetInternalState(internalState step) {
    if (step != MQTT_CLIENT_CONNECTED && step != EDGE_AGENT_CONNECTED) {
        std::fprintf(stderr, "mqttconnector: unexpected state transition (reset of %s)\n",
                     stateString(step, true).c_str());
        std::abort();
    }
    std::unique_lock lock(mux_);
    if ((internal_ & step) == 0) {
        return {false, external_};
    }
    if (step == MQTT_CLIENT_CONNECTED) {
        internal_ &= ~(EDGE_AGENT_CONNECTED | GATEWAY_THING_ID_KNOWN);
        logger_->Infof("Connection state changed: %s, %s, %s", stateString(MQTT_CLIENT_CONNECTED, false),
                       stateString(EDGE_AGENT_CONNECTED, false), stateString(GATEWAY_THING_ID_KNOWN, false));
    } else {
        internal_ &= ~GATEWAY_THING_ID_KNOWN;
        logger_->Infof("Connection state changed: %s, %s", stateString(EDGE_AGENT_CONNECTED, false),
                       stateString(GATEWAY_THING_ID_KNOWN, false));
    }
    internal_ &= ~step;
    bool was = external_;
    external_ = false;
    return {was, false};
}

void connectionState::SetLastFailedStep(internalState step, const base::Error& err, bool connectionEstablishment) {
    std::unique_lock lock(mux_);
    if (err) {
        logger_->Warnf("Connection failed at step: %s, err: %v", stateString(step, connectionEstablishment), err);
    } else {
        logger_->Warnf("Connection failed at step: %s", stateString(step, connectionEstablishment));
    }
    lastFailedStep_ = step;
}

internalState connectionState::GetLastFailedStep() const {
    std::shared_lock lock(mux_);
    return lastFailedStep_;
}

bool connectionState::GetExternalState() const {
    std::shared_lock lock(mux_);
    return external_;
}

internalState connectionState::Internal() const {
    std::shared_lock lock(mux_);
    return internal_;
}

}  // namespace kelvane::mqttconnector
