#include "internal/mqttconnector/subscription_manager.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

namespace kelvane::mqttconnector {

namespace {

int nextHandle(int& counter) {
    // Wraps to 1 instead of overflowing (signed overflow is undefined).
    counter = counter == std::numeric_limits<int>::max() ? 1 : counter + 1;
    return counter;
}

}  // namespace

int subscriptionManager::Subscribe(const std::string& featureID, DefinitionCallback definitionCb,
                                   DesiredPropertiesCallback desiredCb) {
    std::unique_lock lock(subscriptionsMutex_);
    int h = nextHandle(subscriptionHandle_);
    subscriptions_[h] = {featureID, std::move(definitionCb), std::move(desiredCb)};
    return h;
}

int subscriptionManager::SubscribeForMessages(const std::string& featureID, MessageCallback messageCb) {
    std::unique_lock lock(messageSubscriptionsMutex_);
    int h = nextHandle(messageSubscriptionHandle_);
    messageSubscriptions_[h] = {featureID, std::move(messageCb)};
    return h;
}

bool subscriptionManager::Unsubscribe(int handle) {
    std::unique_lock lock(subscriptionsMutex_);
    return subscriptions_.erase(handle) > 0;
}

void subscriptionManager::DispatchDefinition(const std::string& action,
                                             const std::map<std::string, std::vector<std::string>>& definitions) {
    std::map<std::string, DefinitionCallback> calls;
    {
        std::unique_lock lock(subscriptionsMutex_);
        for (const auto& [h, s] : subscriptions_) {
            if (definitions.contains(s.featureID) && s.definitionCallback) {
                calls.emplace(s.featureID, s.definitionCallback);
            }
        }
    }
    for (const auto& [featureID, cb] : calls) {
        cb(action, featureID, definitions.at(featureID));
    }
}

void subscriptionManager::DispatchDesiredProperties(const std::string& action,
                                                    const std::map<std::string, desiredPropertieChange>& changes) {
    std::map<std::string, DesiredPropertiesCallback> calls;
    {
        std::unique_lock lock(subscriptionsMutex_);
        for (const auto& [h, s] : subscriptions_) {
            if (changes.contains(s.featureID) && s.desiredPropertiesCallback) {
                calls.emplace(s.featureID, s.desiredPropertiesCallback);
            }
        }
    }
    for (const auto& [featureID, cb] : calls) {
        const auto& c = changes.at(featureID);
        cb(action, featureID, c.path, c.value);
    }
}

bool subscriptionManager::DispatchMessage(const std::string& /*thingID*/, const std::string& featureID,
                                          const std::string& subject, const std::string& value,
                                          const ResponseFunc& respond) {
    std::vector<MessageCallback> calls;
    {
        std::unique_lock lock(messageSubscriptionsMutex_);
        for (const auto& [h, s] : messageSubscriptions_) {
            if (s.featureID == featureID && s.messageCb) {
                calls.push_back(s.messageCb);
            }
        }
    }
    for (const auto& cb : calls) {
        cb(subject, value, respond);
    }
    return !calls.empty();
}

void subscribedFeatures::Add(int handle, const std::string& featureID) {
    std::unique_lock lock(mux_);
    features_.push_back({handle, featureID});
}

void subscribedFeatures::Remove(int handle) {
    std::unique_lock lock(mux_);
    std::erase_if(features_, [&](const subscribedFeature& f) { return f.handle == handle; });
}

std::vector<std::string> subscribedFeatures::FeatureIDs() const {
    std::shared_lock lock(mux_);
    std::vector<std::string> out;
    out.reserve(features_.size());
    for (const auto& f : features_) {
        out.push_back(f.featureID);
    }
    return out;
}

}  // namespace kelvane::mqttconnector
