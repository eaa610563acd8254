#include "internal/mqttconnector/testing/fake_mqtt_client.h"
#include "base/clock.h"

#include <thread>

namespace kelvane::mqttconnector::testing {

base::Error FakeMqttClient::takeFailure(const std::string& op) {
    auto it = failures_.find(op);
    if (it == failures_.end() || it->second.second == 0) {
        return {};
    }
    --it->second.second;
    return it->second.first;
}

base::Error FakeMqttClient::Connect() {
    mqttclient::ConnectedCallback cb;
    {
        std::lock_guard lock(mu_);
        ++connects_;
        if (base::Error err = takeFailure("Connect")) {
            return err;
        }
        cb = connectedCb_;
    }
    if (cb) {
        cb(true);
    }
    return {};
}

void FakeMqttClient::Disconnect(unsigned int /*quiesceMillis*/) {
    std::lock_guard lock(mu_);
    ++disconnects_;
}

base::Error FakeMqttClient::Publish(const std::string& topic, int /*qos*/, bool /*retained*/,
                                    std::string_view payload) {
    base::Chan<base::Unit> release;
    bool held = false;
    base::Error err;
    {
        std::lock_guard lock(mu_);
        published_.push_back({topic, std::string(payload)});
        err = takeFailure("Publish:" + topic);
        if (!err) {
            err = takeFailure("Publish");
        }
        held = held_;
        release = release_;
    }
    if (held) {
        release.Recv();
    }
    return err;
}

void FakeMqttClient::SetCallbackHandler(mqttclient::MessageCallback callback) {
    std::lock_guard lock(mu_);
    messageCb_ = std::move(callback);
}

void FakeMqttClient::SetConnectedHandler(mqttclient::ConnectedCallback callback) {
    std::lock_guard lock(mu_);
    connectedCb_ = std::move(callback);
}

void FakeMqttClient::SetOverflowHandler(mqttclient::OverflowCallback callback) {
    std::lock_guard lock(mu_);
    overflowCb_ = std::move(callback);
}

void FakeMqttClient::Overflow(std::size_t dropped) {
    mqttclient::OverflowCallback cb;
    {
        std::lock_guard lock(mu_);
        cb = overflowCb_;
    }
    if (cb) {
        cb(dropped);
    }
}

base::Error FakeMqttClient::Subscribe(const std::string& filter, int /*qos*/) {
    std::lock_guard lock(mu_);
    if (base::Error err = takeFailure("Subscribe:" + filter)) {
        return err;
    }
    subscribed_.push_back(filter);
    return {};
}

base::Error FakeMqttClient::Unsubscribe(const std::string& filter) {
    std::lock_guard lock(mu_);
    unsubscribed_.push_back(filter);
    return takeFailure("Unsubscribe");
}

void FakeMqttClient::FailNext(const std::string& op, base::Error err, int n) {
    std::lock_guard lock(mu_);
    failures_[op] = {std::move(err), n};
}

void FakeMqttClient::Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
    release_ = base::Chan<base::Unit>();
}

void FakeMqttClient::Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    release_.Close();
}

void FakeMqttClient::Deliver(const std::string& topic, const std::string& payload) {
    mqttclient::MessageCallback cb;
    {
        std::lock_guard lock(mu_);
        cb = messageCb_;
    }
    if (cb) {
        cb(topic, payload);
    }
}

void FakeMqttClient::SetConnected(bool connected) {
    mqttclient::ConnectedCallback cb;
    {
        std::lock_guard lock(mu_);
        cb = connectedCb_;
    }
    if (cb) {
        cb(connected);
    }
}

std::vector<FakeMqttClient::Published> FakeMqttClient::Publications() const {
    std::lock_guard lock(mu_);
    return published_;
}

std::vector<FakeMqttClient::Published> FakeMqttClient::PublicationsTo(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    std::vector<Published> out;
    for (const auto& p : published_) {
        if (p.topic.starts_with(prefix)) {
            out.push_back(p);
        }
    }
    return out;
}

std::vector<std::string> FakeMqttClient::Subscriptions() const {
    std::lock_guard lock(mu_);
    return subscribed_;
}

std::vector<std::string> FakeMqttClient::Unsubscriptions() const {
    std::lock_guard lock(mu_);
    return unsubscribed_;
}

int FakeMqttClient::Connects() const {
    std::lock_guard lock(mu_);
    return connects_;
}

int FakeMqttClient::Disconnects() const {
    std::lock_guard lock(mu_);
    return disconnects_;
}

void FakeMqttClient::ClearRecords() {
    std::lock_guard lock(mu_);
    published_.clear();
    subscribed_.clear();
    unsubscribed_.clear();
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        base::Sleep(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kelvane::mqttconnector::testing
