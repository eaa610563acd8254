#pragma once

// A connector double for the features, the heartbeat and the uplink service: records every call, lets a test
// answer `Get`, drive the connection state, deliver twin changes and live messages and acknowledge gateway
// writes.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "internal/mqttconnector/interfaces.h"

namespace kelvane::uplinkservicething::testing {

/// Polls pred until it holds; false after the time-out.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        base::Sleep(std::chrono::milliseconds(2));
    }
    return true;
}

class FakeConnector : public mqttconnector::MQTTConnector,
                      public mqttconnector::CloudSynchronizer,
                      public mqttconnector::MQTTStateConnector,
                      public mqttconnector::MQTTTransport {
  public:
    struct Published {
        std::string featureID;
        std::string json;
    };
    struct GatewayWrite {
        std::string path;
        std::string value;
        bool withCallback = false;
    };

    // MQTTConnector / CloudSynchronizer
    void Connect() override { ++connects; }
    void Disconnect() override {}
    base::Error EnableFeatureSynchronization(const std::string& id, bool on) override {
        std::lock_guard l(mu_);
        if (!id.empty() && id != fullThingID) {
            return base::Error::New("unknown thingID");
        }
        enables.emplace_back(id, on);
        return {};
    }
    base::Result<mqttconnector::GetResponse> Get(const std::string& featureID, const std::string& path) override {
        std::function<base::Result<mqttconnector::GetResponse>()> fn;
        {
            std::lock_guard l(mu_);
            gets.push_back(featureID + path);
            fn = getAnswer;
        }
        if (!fn) {
            return base::Error::New("no answer");
        }
        return fn();
    }
    void OnConnectionStateChanged(mqttconnector::ConnectionStateCallback cb) override {
        std::lock_guard l(mu_);
        stateCallbacks_.push_back(std::move(cb));
    }
    base::Error SetDefinition(const std::string& featureID, const std::vector<std::string>& def) override {
        std::lock_guard l(mu_);
        definitions.emplace_back(featureID, def);
        return {};
    }
    base::Error SetProperties(const std::string& featureID, const std::string& json) override {
        std::lock_guard l(mu_);
        published.push_back({featureID, json});
        return setPropertiesError;
    }
    int Subscribe(const std::string& featureID, mqttconnector::DefinitionCallback d,
                  mqttconnector::DesiredPropertiesCallback p) override {
        std::lock_guard l(mu_);
        definitionCbs_[featureID] = std::move(d);
        desiredCbs_[featureID] = std::move(p);
        return ++handles_;
    }
    int SubscribeForMessages(const std::string& featureID, mqttconnector::MessageCallback m) override {
        std::lock_guard l(mu_);
        messageCbs_[featureID] = std::move(m);
        return ++handles_;
    }
    void Unsubscribe(int) override {}

    // MQTTStateConnector / MQTTTransport
    [[nodiscard]] bool ConnectionState() const override { return connected_.load(); }
    base::Error PublishGateway(const std::string&, const std::string& path, const std::string& value) override {
        std::lock_guard l(mu_);
        gateway.push_back({path, value, false});
        return gatewayError;
    }
    base::Error PublishGatewayWithCallback(const std::string&, const std::string& path, const std::string& value,
                                           std::function<void(int)> cb) override {
        std::lock_guard l(mu_);
        gateway.push_back({path, value, true});
        if (!gatewayError) {
            acks_.push_back(std::move(cb));
        }
        return gatewayError;
    }

    // Test controls.
    /// Sets the state and calls every state callback, in registration order, on the calling task.
    void SetConnected(bool on) {
        connected_ = on;
        std::vector<mqttconnector::ConnectionStateCallback> cbs;
        {
            std::lock_guard l(mu_);
            cbs = stateCallbacks_;
        }
        for (auto& cb : cbs) {
            cb(on);
        }
    }
    void SetStateOnly(bool on) { connected_ = on; }
    void Definition(const std::string& featureID, const std::vector<std::string>& def) {
        auto cb = lookup(definitionCbs_, featureID);
        cb("modified", featureID, def);
    }
    void Desired(const std::string& featureID, const std::string& action, const std::string& path,
                 const std::string& value, const std::string& deliverTo = "") {
        auto cb = lookup(desiredCbs_, deliverTo.empty() ? featureID : deliverTo);
        cb(action, featureID, path, value);
    }
    void Message(const std::string& featureID, const std::string& subject, const std::string& payload,
                 mqttconnector::ResponseFunc respond) {
        auto cb = lookup(messageCbs_, featureID);
        cb(subject, payload, respond);
    }
    /// Acknowledges the oldest gateway write that asked for an answer; false when none waits.
    bool Ack(int status) {
        std::function<void(int)> cb;
        {
            std::lock_guard l(mu_);
            if (acks_.empty()) {
                return false;
            }
            cb = std::move(acks_.front());
            acks_.erase(acks_.begin());
        }
        cb(status);
        return true;
    }
    template <typename T>
    T Locked(const std::function<T()>& fn) {
        std::lock_guard l(mu_);
        return fn();
    }
    std::vector<Published> Publications() {
        return Locked<std::vector<Published>>([&] { return published; });
    }
    std::vector<GatewayWrite> GatewayWrites() {
        return Locked<std::vector<GatewayWrite>>([&] { return gateway; });
    }
    std::vector<std::pair<std::string, bool>> Enables() {
        return Locked<std::vector<std::pair<std::string, bool>>>([&] { return enables; });
    }
    std::size_t Gets() {
        return Locked<std::size_t>([&] { return gets.size(); });
    }
    void SetGetAnswer(std::function<base::Result<mqttconnector::GetResponse>()> fn) {
        std::lock_guard l(mu_);
        getAnswer = std::move(fn);
    }

    std::atomic<int> connects{0};
    std::string fullThingID = "ns:gw:OnvifUplinkService";
    base::Error setPropertiesError;
    base::Error gatewayError;
    std::vector<std::pair<std::string, std::vector<std::string>>> definitions;

  private:
    template <typename M>
    typename M::mapped_type lookup(M& m, const std::string& key) {
        std::lock_guard l(mu_);
        auto it = m.find(key);
        return it == m.end() ? typename M::mapped_type{} : it->second;
    }

    std::mutex mu_;
    std::atomic<bool> connected_{false};
    std::vector<mqttconnector::ConnectionStateCallback> stateCallbacks_;
    std::map<std::string, mqttconnector::DefinitionCallback> definitionCbs_;
    std::map<std::string, mqttconnector::DesiredPropertiesCallback> desiredCbs_;
    std::map<std::string, mqttconnector::MessageCallback> messageCbs_;
    std::vector<std::function<void(int)>> acks_;
    std::vector<Published> published;
    std::vector<GatewayWrite> gateway;
    std::vector<std::pair<std::string, bool>> enables;
    std::vector<std::string> gets;
    std::function<base::Result<mqttconnector::GetResponse>()> getAnswer;
    int handles_ = 0;
};

}  // namespace kelvane::uplinkservicething::testing
