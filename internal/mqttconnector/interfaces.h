#pragma once

// The four ways the rest of the system holds the connector: the uplink feature, the cloud-sync feature, the
// uplink service and the device-health heartbeat each see only the operations they use.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "internal/mqttconnector/subscription_manager.h"

namespace kelvane::mqttconnector {

/// Receives whether the cloud connection is established; runs on a short task of its own per notification,
/// so two notifications may arrive in either order.
using ConnectionStateCallback = std::function<void(bool established)>;

/// The answer of `Get`.
struct GetResponse {
    std::string value;  ///< the answer's value as raw JSON (empty when it has none)
    int status = 0;     ///< the answer's status
};

/// What the uplink feature uses.
class MQTTConnector {
  public:
    virtual ~MQTTConnector() = default;
    virtual base::Error SetDefinition(const std::string& featureID, const std::vector<std::string>& definition) = 0;
    virtual base::Error SetProperties(const std::string& featureID, const std::string& json) = 0;
    virtual int Subscribe(const std::string& featureID, DefinitionCallback definitionCb,
                          DesiredPropertiesCallback desiredCb) = 0;
    virtual void Unsubscribe(int handle) = 0;
};

/// What the cloud-sync feature uses.
class CloudSynchronizer {
  public:
    virtual ~CloudSynchronizer() = default;
    virtual void Connect() = 0;
    virtual void Disconnect() = 0;
    virtual base::Error EnableFeatureSynchronization(const std::string& fullThingID, bool isEnabled) = 0;
    virtual base::Result<GetResponse> Get(const std::string& featureID, const std::string& path) = 0;
    virtual void OnConnectionStateChanged(ConnectionStateCallback callback) = 0;
    virtual base::Error SetDefinition(const std::string& featureID, const std::vector<std::string>& definition) = 0;
    virtual base::Error SetProperties(const std::string& featureID, const std::string& json) = 0;
    virtual int Subscribe(const std::string& featureID, DefinitionCallback definitionCb,
                          DesiredPropertiesCallback desiredCb) = 0;
    virtual int SubscribeForMessages(const std::string& featureID, MessageCallback messageCb) = 0;
    virtual void Unsubscribe(int handle) = 0;
};

/// What the uplink service uses.
class MQTTStateConnector {
  public:
    virtual ~MQTTStateConnector() = default;
    [[nodiscard]] virtual bool ConnectionState() const = 0;
    virtual void OnConnectionStateChanged(ConnectionStateCallback callback) = 0;
    virtual base::Error PublishGateway(const std::string& action, const std::string& path,
                                       const std::string& value) = 0;
    virtual base::Error PublishGatewayWithCallback(const std::string& action, const std::string& path,
                                                   const std::string& value, std::function<void(int status)> cb) = 0;
};

/// What the device-health heartbeat uses.
class MQTTTransport {
  public:
    virtual ~MQTTTransport() = default;
    virtual base::Error PublishGateway(const std::string& action, const std::string& path,
                                       const std::string& value) = 0;
    virtual base::Error PublishGatewayWithCallback(const std::string& action, const std::string& path,
                                                   const std::string& value, std::function<void(int status)> cb) = 0;
};

}  // namespace kelvane::mqttconnector
