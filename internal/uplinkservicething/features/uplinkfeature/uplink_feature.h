#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/shared_mutex.h"
#include "internal/mqttconnector/interfaces.h"
#include "internal/uplinkservicething/feature.h"
#include "internal/uplinkservicething/features/uplinkfeature/diagnostics_consumer.h"
#include "internal/uplinkservicething/features/uplinkfeature/model/properties.h"
#include "logging/logger.h"
#include "utils/atomic/atomic_flag.h"

namespace kelvane::uplinkfeature {

inline constexpr const char* kFeatureID = "Halvorn";
inline constexpr const char* kDefinition = "com.quorlsecurity:Halvorn:1.0.0";

/// Receives each new desired configuration of all uplinks.
using DesiredStateCallback = std::function<void(const model::DesiredProperties& desired)>;

/// The uplink feature as the uplink service holds it: the reports of `DiagnosticsConsumer` plus the source of
/// desired configurations.
class UplinkFeatureWithDiagnosticsConsumer : public DiagnosticsConsumer {
  public:
    /// Stores cb as the one receiver of new desired configurations (set once, before any can arrive).
    virtual void OnDesiredStateChanged(DesiredStateCallback cb) = 0;
};
using UplinkFeatureWithDiagnosticsConsumerPtr = std::shared_ptr<UplinkFeatureWithDiagnosticsConsumer>;

/// The feature "Halvorn" of the service thing: takes the cloud's desired uplink configuration in and
/// publishes each uplink's configuration, status and stream counts. Without a connector it keeps its records
/// and never publishes. Reports are safe from any task; a report that changes nothing publishes nothing.
class uplinkFeatureImpl : public UplinkFeatureWithDiagnosticsConsumer,
                          public uplinkservicething::Feature,
                          public std::enable_shared_from_this<uplinkFeatureImpl> {
  public:
    explicit uplinkFeatureImpl(std::shared_ptr<mqttconnector::MQTTConnector> mqtt);

    void OnStart() override;
    /// Stops publishing and forgets the records and the desired-properties document.
    void OnStop() override;
    void OnDesiredStateChanged(DesiredStateCallback cb) override;
    void ConnectionConfigChanged(const std::string& id, const std::optional<model::UplinkConnection>& cfg) override;
    void ConnectionCountChanged(const std::string& id, const std::map<std::string, int>& counts) override;
    void ConnectionStatusChanged(const std::string& id, const std::optional<model::Connection>& status) override;

    /// The connector's definition callback.
    void onDefinitionChanged(const std::string& action, const std::string& featureID,
                             const std::vector<std::string>& definition);
    /// The connector's desired-properties callback (path in slash form below the desired properties).
    void onDesiredStateChanged(const std::string& action, const std::string& featureID, const std::string& path,
                               const std::string& value);

  private:
    // Called with propertiesMutex_ held (either side).
    void setPropertiesLocked();

    std::shared_ptr<mqttconnector::MQTTConnector> mqtt_;
    logging::LoggerPtr logger_;
    std::mutex callbackMutex_;
    DesiredStateCallback desiredStateChangedCallback_;
    base::SharedMutex propertiesMutex_;
    model::Properties properties_;
    atomic::AtomicFlag isStarted_;
    base::SharedMutex desiredPropertiesMutex_;
    std::string desiredProperties_;
};
using UplinkFeatureImplPtr = std::shared_ptr<uplinkFeatureImpl>;

/// The feature over mqtt (may be null: no broker configured); with a connector it subscribes for "Halvorn".
UplinkFeatureImplPtr NewUplinkFeature(const std::shared_ptr<mqttconnector::MQTTConnector>& mqtt);

}  // namespace kelvane::uplinkfeature
