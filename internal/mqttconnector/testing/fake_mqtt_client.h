#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/mqttclient/mqtt_client.h"

namespace kelvane::mqttconnector::testing {

/// An MqttClient in memory: records what it is asked to do, fails operations on request, can hold
/// publications until released, and delivers messages and connection events the test makes up.
class FakeMqttClient : public mqttclient::MqttClient {
  public:
    struct Published {
        std::string topic;
        std::string payload;
    };

    base::Error Connect() override;
    void Disconnect(unsigned int quiesceMillis) override;
    base::Error Publish(const std::string& topic, int qos, bool retained, std::string_view payload) override;
    void SetCallbackHandler(mqttclient::MessageCallback callback) override;
    void SetConnectedHandler(mqttclient::ConnectedCallback callback) override;
    base::Error Subscribe(const std::string& filter, int qos) override;
    base::Error Unsubscribe(const std::string& filter) override;
    void SetOverflowHandler(mqttclient::OverflowCallback callback) override;

    /// The next n calls of the operation fail with err ("Connect", "Subscribe:<filter>", "Unsubscribe",
    /// "Publish:<topic>" or "Publish" for any topic).
    void FailNext(const std::string& op, base::Error err, int n = 1);
    /// While held, Publish waits (the publication is already recorded) until `Release`.
    void Hold();
    void Release();

    /// Calls the message callback as the client's delivery task would.
    void Deliver(const std::string& topic, const std::string& payload);
    /// Calls the connection callback.
    void SetConnected(bool connected);
    /// Calls the overflow callback, as after a burst of which dropped messages were lost.
    void Overflow(std::size_t dropped);

    [[nodiscard]] std::vector<Published> Publications() const;
    /// Publications on topics that start with prefix.
    [[nodiscard]] std::vector<Published> PublicationsTo(const std::string& prefix) const;
    [[nodiscard]] std::vector<std::string> Subscriptions() const;
    [[nodiscard]] std::vector<std::string> Unsubscriptions() const;
    [[nodiscard]] int Connects() const;
    [[nodiscard]] int Disconnects() const;
    void ClearRecords();

  private:
    base::Error takeFailure(const std::string& op);

    mutable std::mutex mu_;
    mqttclient::MessageCallback messageCb_;
    mqttclient::ConnectedCallback connectedCb_;
    mqttclient::OverflowCallback overflowCb_;
    std::map<std::string, std::pair<base::Error, int>> failures_;
    std::vector<Published> published_;
    std::vector<std::string> subscribed_;
    std::vector<std::string> unsubscribed_;
    int connects_ = 0;
    int disconnects_ = 0;
    base::Chan<base::Unit> release_;
    bool held_ = false;
};

/// Waits (polling) until pred holds or timeout passes; returns whether it held.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kelvane::mqttconnector::testing
