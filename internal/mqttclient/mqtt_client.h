#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "logging/logger.h"

namespace kelvane::mqttclient {

/// Returned by `Publish`, `Subscribe` and `Unsubscribe` while no platform client exists (before the first
/// `Connect`, after `Disconnect`, after a failed `Connect`). Text: "Client is not yet connected". Compare with
/// `base::Is`.
extern const base::Error& ErrNotConnected;

/// Receives every message of every subscription: the topic and the payload bytes.
using MessageCallback = std::function<void(const std::string& topic, const std::string& payload)>;
/// Receives true after each successful connection (the first and every automatic reconnect) and false after each
/// loss of an established connection.
using ConnectedCallback = std::function<void(bool connected)>;

/// Receives the number of messages the inbox dropped since the last call, once the messages it kept have been
/// delivered: the holder can then fetch again what those messages would have told it.
using OverflowCallback = std::function<void(std::size_t dropped)>;

/// The MQTT client the connector holds. Thread safe: every operation may be called from any task.
///
/// Callbacks run on one delivery task of the client (never on the MQTT library's own thread), one at a time:
/// a callback may block, which only holds back later callbacks of this client. Messages that arrive while the
/// client's bounded inbox is full are dropped with a Warn line; acknowledgements keep flowing meanwhile. Events of
/// a platform client object that is no longer the current one (after `Disconnect` and a new `Connect`) are not
/// delivered. Destroying the client waits for a callback in progress, so a callback must not drop the last
/// reference to it.
class MqttClient {
  public:
    virtual ~MqttClient() = default;

    /// Returns at once without an error while the current client is connected. Otherwise creates the platform
    /// client when none exists and connects it, waiting for the outcome (bounded by the
    /// client's connect time-out). On failure returns the platform client's error and drops the client object, so
    /// that nothing retries the first connection in the background; the caller retries. After a success the client
    /// reconnects by itself after every loss (back-off up to 60 s), reporting each new connection through the
    /// connected callback.
    virtual base::Error Connect() = 0;
    /// Disconnects with the given quiesce time and drops the platform client (its library threads end with it);
    /// returns within quiesce plus a short bound even when the broker is gone or does not answer. Without a client
    /// it only logs. Late events of the dropped client are ignored.
    virtual void Disconnect(unsigned int quiesceMillis) = 0;
    /// Publishes and waits for the acknowledgement (QoS 1: PUBACK) for at most the ack time-out (10 s):
    /// `ErrNotConnected` without a client, "timeout. No ACK received" when it does not come, otherwise the
    /// platform's error (for example while the connection is down). Nothing is repeated here.
    virtual base::Error Publish(const std::string& topic, int qos, bool retained, std::string_view payload) = 0;
    /// Sets (replaces) the message callback.
    virtual void SetCallbackHandler(MessageCallback callback) = 0;
    /// Sets (replaces) the connection callback.
    virtual void SetConnectedHandler(ConnectedCallback callback) = 0;
    /// Subscribes to filter with QoS 1 whatever qos says, waiting for the SUBACK like `Publish`; a refusal or a
    /// failure is logged at Error and returned. The session is clean: after a reconnect the caller subscribes again.
    virtual base::Error Subscribe(const std::string& filter, int qos) = 0;
    /// Unsubscribes one filter, waiting for the UNSUBACK like `Publish`.
    virtual base::Error Unsubscribe(const std::string& filter) = 0;
    /// Sets (replaces) the overflow callback, called on the delivery task after a burst that overflowed the inbox
    /// has been delivered. Clients that never drop keep this default, which ignores it.
    virtual void SetOverflowHandler(OverflowCallback /*callback*/) {}
};

using MqttClientPtr = std::shared_ptr<MqttClient>;

struct Settings {
    /// How long `Publish`, `Subscribe` and `Unsubscribe` wait for their acknowledgement.
    base::Duration ackTimeout = std::chrono::seconds(10);
    base::Duration keepAlive = std::chrono::seconds(30);
    base::Duration connectTimeout = std::chrono::seconds(30);
    /// Back-off bounds of the automatic reconnect (whole seconds; the library doubles from min to max).
    std::chrono::seconds minReconnectInterval{1};
    std::chrono::seconds maxReconnectInterval{60};
    /// Received messages waiting for the delivery task; further ones are dropped with a Warn line.
    std::size_t inboxMessages = 256;
    /// Payload bytes waiting in the inbox; a message that would pass it is dropped unless the inbox is empty.
    std::size_t inboxBytes = 32u << 20;
    /// Outgoing QoS 1 messages the library keeps unacknowledged, and requests it queues in all.
    int maxInflight = 32;
    int maxBufferedMessages = 64;
    /// Upper bound of `Disconnect` beyond its quiesce time.
    base::Duration disconnectTimeout = std::chrono::seconds(2);
    /// The logger of the unit "MqttClient" unless replaced (tests record the lines).
    logging::LoggerPtr logger;
};

/// Options are applied to a fresh `Settings` in the order given.
using Option = std::function<void(Settings&)>;
Option WithAckTimeout(base::Duration d);
Option WithKeepAlive(base::Duration d);
Option WithConnectTimeout(base::Duration d);
Option WithReconnectInterval(std::chrono::seconds min, std::chrono::seconds max);
Option WithInbox(std::size_t messages, std::size_t bytes);
Option WithLimits(int maxInflight, int maxBufferedMessages);
Option WithDisconnectTimeout(base::Duration d);
Option WithLogger(logging::LoggerPtr logger);

/// Platform client objects alive in this process (between the `Connect` that creates one and the `Disconnect`,
/// failed `Connect` or destruction that drops it); tests count them to see that a stop left none behind.
std::size_t PlatformClients();

/// The client for brokerURL ("tcp://host:port") with clientID (a fresh random UUID per start). Makes no
/// connection; logs with the unit "MqttClient".
MqttClientPtr NewMqttClientWrapper(const std::string& brokerURL, const std::string& clientID,
                                   const std::vector<Option>& options = {});

}  // namespace kelvane::mqttclient
