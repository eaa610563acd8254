#include "internal/mqttconnector/connection_state.h"

#include <gtest/gtest.h>

#include "logging/testing/recording_logger.h"

namespace kelvane::mqttconnector {
namespace {

using logging::LogLevel;

struct Op {
    bool set;  // SetInternalState, else ResetInternalState
    internalState step;
    bool changed;
    bool established;
    std::string line;  // the line this operation logs, "" for none
};

// Sequences of steps with what each reports and logs: the external flag changes only when the last of bits
// 1, 4 and 16 arrives and when one of them is taken away while it was up.
TEST(ConnectionState, TransitionsReportChangesOnlyAtTheEstablishedBoundary) {
    const std::vector<std::vector<Op>> sequences = {
        // The usual start, then a second edge status.
        {{true, MQTT_CLIENT_CONNECTED, false, false,
          "Connection state changed: MQTT_CLIENT_CONNECTED - Next step: subscribing for edge topics"},
         {true, EDGE_TOPIC_SUBSCRIBED, false, false,
          "Connection state changed: EDGE_TOPIC_SUBSCRIBED - Wait for edge topics..."},
         {true, EDGE_AGENT_CONNECTED, false, false, "Connection state changed: EDGE_AGENT_CONNECTED"},
         {true, EDGE_TOPICS_REQUESTED, false, false, "Connection state changed: EDGE_TOPICS_REQUESTED"},
         {true, GATEWAY_THING_ID_KNOWN, true, true, "Connection state changed: GATEWAY_THING_ID_KNOWN"},
         {true, EDGE_AGENT_CONNECTED, false, true,
          "Skip already set state transition: EDGE_AGENT_CONNECTED, external: true"},
         {false, MQTT_CLIENT_CONNECTED, true, false,
          "Connection state changed: MQTT_CLIENT_DISCONNECTED, EDGE_AGENT_DISCONNECTED, GATEWAY_THING_ID_UNKNOWN"},
         {false, MQTT_CLIENT_CONNECTED, false, false, ""}},
        // The gateway id before the edge agent: refused, and the bit stays cleared.
        {{true, MQTT_CLIENT_CONNECTED, false, false,
          "Connection state changed: MQTT_CLIENT_CONNECTED - Next step: subscribing for edge topics"},
         {true, GATEWAY_THING_ID_KNOWN, false, false,
          "Skip unexpected state transition: GATEWAY_THING_ID_KNOWN before EDGE_AGENT_CONNECTED. Wait for "
          "EDGE_AGENT_CONNECTED..."},
         {true, EDGE_AGENT_CONNECTED, false, false, "Connection state changed: EDGE_AGENT_CONNECTED"},
         {true, GATEWAY_THING_ID_KNOWN, true, true, "Connection state changed: GATEWAY_THING_ID_KNOWN"},
         // The edge agent goes: the gateway id goes with it, the MQTT connection stays.
         {false, EDGE_AGENT_CONNECTED, true, false,
          "Connection state changed: EDGE_AGENT_DISCONNECTED, GATEWAY_THING_ID_UNKNOWN"},
         {true, GATEWAY_THING_ID_KNOWN, false, false,
          "Skip unexpected state transition: GATEWAY_THING_ID_KNOWN before EDGE_AGENT_CONNECTED. Wait for "
          "EDGE_AGENT_CONNECTED..."},
         {true, EDGE_AGENT_CONNECTED, false, false, "Connection state changed: EDGE_AGENT_CONNECTED"},
         {true, GATEWAY_THING_ID_KNOWN, true, true, "Connection state changed: GATEWAY_THING_ID_KNOWN"}},
    };
    for (std::size_t s = 0; s < sequences.size(); ++s) {
        auto log = std::make_shared<logging::RecordingLogger>();
        connectionState state(log);
        for (std::size_t i = 0; i < sequences[s].size(); ++i) {
            const Op& op = sequences[s][i];
            std::size_t before = log->Entries().size();
            auto [changed, established] = op.set ? state.SetInternalState(op.step) : state.ResetInternalState(op.step);
            SCOPED_TRACE("sequence " + std::to_string(s) + " op " + std::to_string(i));
            EXPECT_EQ(changed, op.changed);
            EXPECT_EQ(established, op.established);
            EXPECT_EQ(state.GetExternalState(), op.established);
            auto entries = log->Entries();
            if (op.line.empty()) {
                EXPECT_EQ(entries.size(), before);
            } else {
                ASSERT_EQ(entries.size(), before + 1);
                EXPECT_EQ(entries.back().text, op.line);
            }
        }
    }
}

TEST(ConnectionState, FailedStepIsOverwrittenByALaterFailureAndClearedWhenThatStepSucceeds) {
    auto log = std::make_shared<logging::RecordingLogger>();
    connectionState state(log);
    state.SetLastFailedStep(MQTT_CLIENT_CONNECTED, base::Error::New("refused"), true);
    state.SetLastFailedStep(EDGE_TOPIC_SUBSCRIBED, base::Error(), true);
    EXPECT_EQ(log->Texts(LogLevel::Warn),
              (std::vector<std::string>{
                  "Connection failed at step: MQTT_CLIENT_CONNECTED - Next step: subscribing for edge topics, err: "
                  "refused",
                  "Connection failed at step: EDGE_TOPIC_SUBSCRIBED - Wait for edge topics..."}));
    EXPECT_EQ(state.GetLastFailedStep(), EDGE_TOPIC_SUBSCRIBED);
    // Success of another step leaves the failure; success of that step clears it, even when it was done before.
    state.SetInternalState(MQTT_CLIENT_CONNECTED);
    EXPECT_EQ(state.GetLastFailedStep(), EDGE_TOPIC_SUBSCRIBED);
    state.SetInternalState(EDGE_TOPIC_SUBSCRIBED);
    state.SetLastFailedStep(EDGE_TOPIC_SUBSCRIBED, base::Error(), true);
    state.SetInternalState(EDGE_TOPIC_SUBSCRIBED);
    EXPECT_EQ(state.GetLastFailedStep(), 0u);
}

TEST(ConnectionState, StepNamesInBothForms) {
    EXPECT_EQ(stateString(GATEWAY_THINGS_SUBSCRIBED, true), "GATEWAY_THINGS_SUBSCRIBED");
    EXPECT_EQ(stateString(GATEWAY_THINGS_SUBSCRIBED, false), "GATEWAY_THINGS_UNSUBSCRIBED");
    EXPECT_EQ(stateString(EDGE_TOPICS_REQUESTED, false), "EDGE_TOPICS_REQUESTED");
    EXPECT_EQ(stateString(3, true), "StateUnknown");
}

}  // namespace
}  // namespace kelvane::mqttconnector
