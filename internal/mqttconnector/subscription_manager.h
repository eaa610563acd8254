#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/shared_mutex.h"

namespace kelvane::mqttconnector {

/// Receives a feature's definition: (action, feature id, definition).
using DefinitionCallback = std::function<void(const std::string& action, const std::string& featureID,
                                              const std::vector<std::string>& definition)>;
/// Receives one desired-properties change of a feature: (action, feature id, path below the desired
/// properties in slash form, empty for all of them; value as raw JSON).
using DesiredPropertiesCallback = std::function<void(const std::string& action, const std::string& featureID,
                                                     const std::string& path, const std::string& value)>;
/// Answers a live message once per call: (HTTP status, body). May be kept and called later from any task.
using ResponseFunc = std::function<void(int status, const std::string& body)>;
/// Receives a live message to a feature's inbox: (subject, value as raw JSON, response function).
using MessageCallback =
    std::function<void(const std::string& subject, const std::string& value, const ResponseFunc& respond)>;

/// One feature's desired-properties change.
struct desiredPropertieChange {
    std::string path;
    std::string value;
};

/// The feature subscriptions. Locks are held only while callbacks are collected, never while they run, so a
/// callback may subscribe. Thread safe.
class subscriptionManager {
  public:
    /// Handles start at 1; a counter that overflows starts again at 1.
    int Subscribe(const std::string& featureID, DefinitionCallback definitionCb, DesiredPropertiesCallback desiredCb);
    int SubscribeForMessages(const std::string& featureID, MessageCallback messageCb);
    /// Removes a twin subscription; false when the handle is unknown.
    bool Unsubscribe(int handle);

    /// Calls, per feature id with an entry (an empty list counts), one definition callback of that feature.
    void DispatchDefinition(const std::string& action,
                            const std::map<std::string, std::vector<std::string>>& definitions);
    /// Calls, per feature id with a change, one desired-properties callback of that feature.
    void DispatchDesiredProperties(const std::string& action,
                                   const std::map<std::string, desiredPropertieChange>& changes);
    /// Calls every message callback of featureID; false when there is none.
    bool DispatchMessage(const std::string& thingID, const std::string& featureID, const std::string& subject,
                         const std::string& value, const ResponseFunc& respond);

  private:
    struct subscription {
        std::string featureID;
        DefinitionCallback definitionCallback;
        DesiredPropertiesCallback desiredPropertiesCallback;
    };
    struct messageSubscription {
        std::string featureID;
        MessageCallback messageCb;
    };

    base::SharedMutex subscriptionsMutex_;
    std::map<int, subscription> subscriptions_;
    int subscriptionHandle_ = 0;
    base::SharedMutex messageSubscriptionsMutex_;
    std::map<int, messageSubscription> messageSubscriptions_;
    int messageSubscriptionHandle_ = 0;
};

/// The feature ids of the twin subscriptions in subscription order; the order in which a twin message is
/// taken apart. Thread safe.
class subscribedFeatures {
  public:
    void Add(int handle, const std::string& featureID);
    void Remove(int handle);
    [[nodiscard]] std::vector<std::string> FeatureIDs() const;

  private:
    struct subscribedFeature {
        int handle;
        std::string featureID;
    };
    mutable base::SharedMutex mux_;
    std::vector<subscribedFeature> features_;
};

}  // namespace kelvane::mqttconnector
