#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/shared_mutex.h"
#include "base/url.h"
#include "devicehealth/devicehealth.h"
#include "internal/mqttconnector/interfaces.h"
#include "internal/transport/connection/dialer.h"
#include "internal/uplinkservice/interfaces.h"
#include "internal/uplinkservice/uplink_connection.h"
#include "internal/uplinkservicething/feature.h"
#include "internal/uplinkservicething/features/uplinkfeature/uplink_feature.h"
#include "logging/logger.h"

namespace kelvane::uplinkservice {

/// Makes the uplink connection of one configured uplink (`NewUplinkConnection` over a router to the local
/// targets unless replaced).
using ConnectionFactory =
    std::function<base::Result<UplinkConnectionPtr>(const std::string& id, const model::UplinkConnection& cfg)>;

struct ServiceSettings {
    /// The local targets of every router; the program's targets option unless given.
    std::optional<std::map<std::string, base::Url>> targets;
    /// The realm discovery shared by all uplinks.
    RealmConfigPtr realmConfig;
    /// Settings of every uplink connection.
    std::vector<Option> connectionOptions;
    /// Settings of the device-health heartbeat.
    std::vector<devicehealth::Option> heartbeatOptions;
    bool httpDump = false;
    /// Replaces the making of connections (tests).
    ConnectionFactory connectionFactory;
};
using ServiceOption = std::function<void(ServiceSettings&)>;
ServiceOption WithTargets(std::map<std::string, base::Url> targets);
ServiceOption WithRealmConfig(RealmConfigPtr realm);
ServiceOption WithConnectionOptions(std::vector<Option> options);
ServiceOption WithHeartbeatOptions(std::vector<devicehealth::Option> options);
ServiceOption WithServiceHTTPDump(bool on);
ServiceOption WithConnectionFactory(ConnectionFactory f);

/// Owns every uplink connection: adds, updates and removes them as the desired configuration changes, and runs
/// them only while the cloud connection is up (at once without a connector), starting and stopping the service
/// thing and the device-health heartbeat with it. Lock order: connectionsMutex, then the connections' own.
class uplinkService : public std::enable_shared_from_this<uplinkService> {
  public:
    uplinkService(std::shared_ptr<mqttconnector::MQTTStateConnector> mqttConn,
                  uplinkfeature::UplinkFeatureWithDiagnosticsConsumerPtr uplinkFeature,
                  ClientCertProviderPtr certProvider, uplinkservicething::ThingPtr uplinkThing,
                  ServiceSettings settings);
    uplinkService(const uplinkService&) = delete;
    uplinkService& operator=(const uplinkService&) = delete;

    /// Without a connector connects every connection; with one, waits for the cloud connection.
    void Start();
    /// Disconnects every connection (waiting for their loops) and closes the shared certificate stores; a later
    /// change of the cloud connection's state starts nothing.
    void Stop();

    /// The desired-state callback of the uplink feature.
    void updateConnections(const model::DesiredProperties& desired);
    base::Error newConnection(const std::string& id, const model::UplinkConnection& cfg);
    /// The ids of the connections, for tests and diagnostics.
    [[nodiscard]] std::vector<std::string> ConnectionIDs();

  private:
    void connectUplink();
    void disconnectUplink();
    void addConnection(const std::string& id, const UplinkConnectionPtr& conn);
    void onConnectionStateChanged(bool isConnected);
    void onConnected();
    void onDisconnected();

    base::SharedMutex connectionsMutex_;
    std::map<std::string, UplinkConnectionPtr> connections_;
    uplinkfeature::UplinkFeatureWithDiagnosticsConsumerPtr uplinkFeature_;
    std::shared_ptr<mqttconnector::MQTTStateConnector> mqttConn_;
    logging::LoggerPtr logger_;
    connection::DialerPtr dialer_;
    std::atomic<bool> isUplinkConnected_{false};
    std::atomic<bool> isMqttConnected_{false};
    // Serialises connection-state changes with Stop; once stopped, later changes start nothing.
    std::mutex stateMu_;
    bool stopped_ = false;
    ClientCertProviderPtr certProvider_;
    uplinkservicething::ThingPtr uplinkThing_;
    ServiceSettings settings_;
    devicehealth::SystemHealthIntegrationPtr heartbeat_;
};
using UplinkServicePtr = std::shared_ptr<uplinkService>;

/// The service; with no connector and defaultCfg enabled, the connection "default" is made from it (its
/// failure is returned). mqttConn, uplinkFeat and uplinkThing may be null.
base::Result<UplinkServicePtr> NewUplinkService(
    std::shared_ptr<mqttconnector::MQTTStateConnector> mqttConn,
    const uplinkfeature::UplinkFeatureWithDiagnosticsConsumerPtr& uplinkFeat, const model::UplinkConnection* defaultCfg,
    ClientCertProviderPtr clientCertProvider, uplinkservicething::ThingPtr uplinkThing,
    const std::vector<ServiceOption>& options = {});

}  // namespace kelvane::uplinkservice
