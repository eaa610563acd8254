#include "internal/uplinkservicething/features/uplinkfeature/uplink_feature.h"

#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/sprintf.h"
#include "internal/dittohelper/dittohelper.h"

namespace kelvane::uplinkfeature {

namespace {

[[noreturn]] void internalFault(const std::string& text) { logging::FallbackLog().Fatal(text); }

}  // namespace

uplinkFeatureImpl::uplinkFeatureImpl(std::shared_ptr<mqttconnector::MQTTConnector> mqtt)
    : mqtt_(std::move(mqtt)), logger_(logging::NewLogger("UplinkFeature")) {
    if (!mqtt_) {
        logger_->Info("Create UplinkFeature without mqtt config channel");
    }
}

UplinkFeatureImplPtr NewUplinkFeature(const std::shared_ptr<mqttconnector::MQTTConnector>& mqtt) {
    auto f = std::make_shared<uplinkFeatureImpl>(mqtt);
    if (!mqtt) {
        return f;
    }
    // The connector holds the callbacks for the process lifetime; a weak reference keeps it from owning us.
    std::weak_ptr<uplinkFeatureImpl> weak = f;
    mqtt->Subscribe(
        kFeatureID,
        [weak](const std::string& action, const std::string& featureID, const std::vector<std::string>& def) {
            if (auto self = weak.lock()) {
                self->onDefinitionChanged(action, featureID, def);
            }
        },
        [weak](const std::string& action, const std::string& featureID, const std::string& path,
               const std::string& value) {
            if (auto self = weak.lock()) {
                self->onDesiredStateChanged(action, featureID, path, value);
            }
        });
    return f;
}

void uplinkFeatureImpl::setPropertiesLocked() {
    if (!mqtt_) {
        return;
    }
    if (!isStarted_.IsSet()) {
        logger_->Warn("Feature stopped, skipping properties update");
        return;
    }
    if (properties_.Configuration.empty() && properties_.Status.empty()) {
        logger_->Debug("Properties not yet available - skipping properties update");
        return;
    }
    auto json = base::json::Marshal(properties_);
    if (!json.ok()) {
        internalFault(base::Sprintf("uplink feature: cannot serialise properties: %v", json.error()));
    }
    if (base::Error err = mqtt_->SetProperties(kFeatureID, *json)) {
        logger_->Errorf("Error on setting properties: %v", err);
    }
}

void uplinkFeatureImpl::OnStart() {
    logger_->Info("OnStart");
    isStarted_.Set();
    std::shared_lock lock(propertiesMutex_);
    setPropertiesLocked();
}

void uplinkFeatureImpl::OnStop() {
    logger_->Info("OnStop");
    isStarted_.Unset();
    {
        std::unique_lock lock(propertiesMutex_);
        properties_.Reset();
    }
    std::unique_lock lock(desiredPropertiesMutex_);
    desiredProperties_.clear();
}

void uplinkFeatureImpl::OnDesiredStateChanged(DesiredStateCallback cb) {
    std::lock_guard lock(callbackMutex_);
    desiredStateChangedCallback_ = std::move(cb);
}

void uplinkFeatureImpl::ConnectionConfigChanged(const std::string& id,
                                                const std::optional<model::UplinkConnection>& cfg) {
    std::unique_lock lock(propertiesMutex_);
    if (cfg) {
        auto it = properties_.Configuration.find(id);
        if (it != properties_.Configuration.end() && it->second == *cfg) {
            return;
        }
        properties_.Configuration[id] = *cfg;
    } else {
        properties_.Configuration.erase(id);
    }
    setPropertiesLocked();
}

void uplinkFeatureImpl::ConnectionStatusChanged(const std::string& id, const std::optional<model::Connection>& status) {
    if (!status) {
        logger_->Warn("Unexpected empty status change");
        return;
    }
    model::Connection next = *status;
    std::unique_lock lock(propertiesMutex_);
    auto it = properties_.Status.find(id);
    if (it != properties_.Status.end()) {
        if (!next.Count) {
            next.Count = it->second.Count;
        }
        if (it->second == next) {
            return;
        }
    }
    properties_.Status[id] = std::move(next);
    setPropertiesLocked();
}

void uplinkFeatureImpl::ConnectionCountChanged(const std::string& id, const std::map<std::string, int>& counts) {
    std::unique_lock lock(propertiesMutex_);
    model::Connection& stored = properties_.Status[id];
    if (stored.Count && *stored.Count == counts) {
        return;
    }
    stored.Count = counts;
    setPropertiesLocked();
}

void uplinkFeatureImpl::onDefinitionChanged(const std::string& /*action*/, const std::string& /*featureID*/,
                                            const std::vector<std::string>& definition) {
    if (!definition.empty() && definition.front() == kDefinition) {
        logger_->Infof("Feature definition: %s", definition.front());
        std::shared_lock lock(propertiesMutex_);
        setPropertiesLocked();
        return;
    }
    logger_->Warnf("Unexpected version mismatch. Got '%v', want '%s'. Set version %s", definition, kDefinition,
                   kDefinition);
    if (!mqtt_) {
        return;
    }
    if (base::Error err = mqtt_->SetDefinition(kFeatureID, {kDefinition})) {
        internalFault(base::Sprintf("uplink feature: cannot set the definition: %v", err));
    }
}

void uplinkFeatureImpl::onDesiredStateChanged(const std::string& action, const std::string& featureID,
                                              const std::string& path, const std::string& value) {
    if (featureID != kFeatureID) {
        logger_->Warnf("Received desiredProperties for feature '%s'", featureID);
        return;
    }
    model::DesiredProperties desired;
    {
        std::unique_lock lock(desiredPropertiesMutex_);
        logger_->Infof("DesiredProperties: action: '%s': path: '%s', value: '%s'", action, path, value);
        auto next = dittohelper::ApplyChanges(desiredProperties_, action, path, value);
        if (!next.ok()) {
            logger_->Errorf("Failed to update desired properties. %s", next.error());
            return;
        }
        auto parsed = model::ParseDesiredProperties(*next);
        if (!parsed.ok()) {
            logger_->Errorf("Failed to unmarshal desired properties updates. %s", parsed.error());
            return;
        }
        if (*next == desiredProperties_) {
            logger_->Warn("DesiredProperties have not changed - skipping forwarding to subscribers");
            return;
        }
        desiredProperties_ = std::move(*next);
        desired = std::move(*parsed);
    }
    DesiredStateCallback cb;
    {
        std::lock_guard lock(callbackMutex_);
        cb = desiredStateChangedCallback_;
    }
    if (cb) {
        cb(desired);
    }
}

}  // namespace kelvane::uplinkfeature
