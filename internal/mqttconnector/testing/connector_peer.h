#pragma once

#include <string>

#include "internal/mqttconnector/mqtt_edge_connector.h"

namespace kelvane::mqttconnector::testing {

/// Drives a connector made with `WithManualDispatcher` step by step on the test's own task, which then counts as
/// the dispatcher task.
class ConnectorPeer {
  public:
    explicit ConnectorPeer(MqttEdgeConnector& c) : c_(c) {}

    /// Handles every event that is ready now, including those the handling itself causes; returns how many.
    int RunPending() {
        c_.dispatcherTask_.store(base::CurrentTask());
        int n = 0;
        bool done = false;
        while (!done && c_.step(false, done)) {
            ++n;
        }
        return n;
    }
    /// Handles one inbound message directly, as the dispatcher does with what it takes from its queue.
    void Inbound(const std::string& topic, const std::string& payload) {
        c_.dispatcherTask_.store(base::CurrentTask());
        if (topic.starts_with("edge/")) {
            c_.handleEdgeTopicMessage(topic, payload);
        } else {
            c_.handleInbound(topic, payload);
        }
    }
    /// What the dispatcher does with a `Connect` request.
    void HandleConnect() {
        c_.dispatcherTask_.store(base::CurrentTask());
        c_.connectClient();
        RunPending();
    }
    [[nodiscard]] internalState Internal() const { return c_.connectionState_.Internal(); }
    [[nodiscard]] internalState LastFailedStep() const { return c_.connectionState_.GetLastFailedStep(); }
    // Revision and ResponseHandlers belong to the dispatcher: read them only with the manual dispatcher.
    [[nodiscard]] std::int64_t Revision() const { return c_.uplinkServiceThingRevision_; }
    [[nodiscard]] std::size_t ResponseHandlers() const { return c_.responseHandlers_.size(); }
    [[nodiscard]] std::size_t Outbound() const { return c_.sendMessageQueue_.Len(); }
    [[nodiscard]] std::string Tenant() const { return c_.tenantID(); }

  private:
    MqttEdgeConnector& c_;
};

/// The dispatcher does not run on its own task; the test drives it with `ConnectorPeer::RunPending`.
inline Option WithManualDispatcher() {
    return [](Settings& s) { s.runDispatcher = false; };
}

}  // namespace kelvane::mqttconnector::testing
