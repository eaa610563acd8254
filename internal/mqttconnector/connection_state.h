#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/shared_mutex.h"
#include "logging/logger.h"

namespace kelvane::mqttconnector {

/// The steps of the chain with the edge agent, one bit each.
using internalState = std::uint32_t;
inline constexpr internalState MQTT_CLIENT_CONNECTED = 1;
inline constexpr internalState EDGE_TOPIC_SUBSCRIBED = 2;
inline constexpr internalState EDGE_AGENT_CONNECTED = 4;
inline constexpr internalState EDGE_TOPICS_REQUESTED = 8;
inline constexpr internalState GATEWAY_THING_ID_KNOWN = 16;
inline constexpr internalState GATEWAY_THINGS_SUBSCRIBED = 32;
inline constexpr internalState ADD_TO_GATEWAY_SERVICES = 64;

/// The name of one step in its set or cleared form, as log lines print it; "StateUnknown" for other values.
std::string stateString(internalState step, bool setForm);

/// Which steps are done, the one failed step still to be retried, and whether the cloud connection is
/// established (exactly while the MQTT client, the edge agent and the gateway thing id are all there).
/// Thread safe; every operation takes the lock for its whole duration.
class connectionState {
  public:
    explicit connectionState(logging::LoggerPtr logger) : logger_(std::move(logger)) {}

    /// Marks step done. Returns (hasStateChanged, cloudConnectionEstablished): a change is reported only when
    /// this step completes the cloud connection. A step that equals the failed one clears the failure.
    std::pair<bool, bool> SetInternalState(internalState step);
    /// Clears MQTT_CLIENT_CONNECTED or EDGE_AGENT_CONNECTED and the steps that depend on it. Returns
    /// (hasStateChanged, cloudConnectionEstablished): a change exactly when the cloud connection was up.
    std::pair<bool, bool> ResetInternalState(internalState step);
    /// Remembers step as the failure to retry, replacing an earlier one, with its Warn line.
    void SetLastFailedStep(internalState step, const base::Error& err, bool connectionEstablishment);

    [[nodiscard]] internalState GetLastFailedStep() const;
    [[nodiscard]] bool GetExternalState() const;
    /// The step bits done so far.
    [[nodiscard]] internalState Internal() const;

  private:
    static constexpr internalState kEstablished = MQTT_CLIENT_CONNECTED | EDGE_AGENT_CONNECTED | GATEWAY_THING_ID_KNOWN;

    logging::LoggerPtr logger_;
    mutable base::SharedMutex mux_;
    internalState internal_ = 0;
    internalState lastFailedStep_ = 0;
    bool external_ = false;
};

}  // namespace kelvane::mqttconnector
