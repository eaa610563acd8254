#include "internal/uplinkservice/uplink_service.h"

#include <mutex>
#include <utility>

#include "cmd/Halvorn/buildinfo/buildinfo.h"
#include "internal/config/cmdargs/cmdargs.h"
#include "internal/transport/router/router.h"
#include "internal/uplinkservice/defaults.h"

namespace kelvane::uplinkservice {

namespace {

// The heartbeat writes through the same connector the service watches.
class gatewayTransport : public mqttconnector::MQTTTransport {
  public:
    explicit gatewayTransport(std::shared_ptr<mqttconnector::MQTTStateConnector> c) : c_(std::move(c)) {}
    base::Error PublishGateway(const std::string& action, const std::string& path, const std::string& value) override {
        return c_->PublishGateway(action, path, value);
    }
    base::Error PublishGatewayWithCallback(const std::string& action, const std::string& path, const std::string& value,
                                           std::function<void(int)> cb) override {
        return c_->PublishGatewayWithCallback(action, path, value, std::move(cb));
    }

  private:
    std::shared_ptr<mqttconnector::MQTTStateConnector> c_;
};

}  // namespace

ServiceOption WithTargets(std::map<std::string, base::Url> targets) {
    return [t = std::move(targets)](ServiceSettings& s) { s.targets = t; };
}
ServiceOption WithRealmConfig(RealmConfigPtr realm) {
    return [realm = std::move(realm)](ServiceSettings& s) { s.realmConfig = realm; };
}
ServiceOption WithConnectionOptions(std::vector<Option> options) {
    return [o = std::move(options)](ServiceSettings& s) { s.connectionOptions = o; };
}
ServiceOption WithHeartbeatOptions(std::vector<devicehealth::Option> options) {
    return [o = std::move(options)](ServiceSettings& s) { s.heartbeatOptions = o; };
}
ServiceOption WithServiceHTTPDump(bool on) {
    return [on](ServiceSettings& s) { s.httpDump = on; };
}
ServiceOption WithConnectionFactory(ConnectionFactory f) {
    return [f = std::move(f)](ServiceSettings& s) { s.connectionFactory = f; };
}

uplinkService::uplinkService(std::shared_ptr<mqttconnector::MQTTStateConnector> mqttConn,
                             uplinkfeature::UplinkFeatureWithDiagnosticsConsumerPtr uplinkFeature,
                             ClientCertProviderPtr certProvider, uplinkservicething::ThingPtr uplinkThing,
                             ServiceSettings settings)
    : uplinkFeature_(std::move(uplinkFeature)),
      mqttConn_(std::move(mqttConn)),
      logger_(logging::NewLogger("UplinkService")),
      dialer_(connection::NewUnlimitedDialer()),
      certProvider_(std::move(certProvider)),
      uplinkThing_(std::move(uplinkThing)),
      settings_(std::move(settings)) {
    if (!settings_.realmConfig) {
        settings_.realmConfig = NewRealmConfig(oidc::NewRealmConfig());
    }
}

base::Result<UplinkServicePtr> NewUplinkService(
    std::shared_ptr<mqttconnector::MQTTStateConnector> mqttConn,
    const uplinkfeature::UplinkFeatureWithDiagnosticsConsumerPtr& uplinkFeat, const model::UplinkConnection* defaultCfg,
    ClientCertProviderPtr clientCertProvider, uplinkservicething::ThingPtr uplinkThing,
    const std::vector<ServiceOption>& options) {
    const auto logger = logging::NewLogger("UplinkService");
    logger->Info("Init UplinkService");
    logger->Infof("Version: '%s'", buildinfo::Version);
    logger->Infof("Branch: '%s'", buildinfo::Branch);
    logger->Infof("Commit: '%s'", buildinfo::Commit);
    logger->Infof("Compiled on: '%s'", buildinfo::BuildAgent);
    logger->Infof("Compiled at: '%s'", buildinfo::BuildTime);

    ServiceSettings settings;
    for (const auto& o : options) {
        o(settings);
    }
    const bool withoutConnector = mqttConn == nullptr;
    auto svc = std::make_shared<uplinkService>(std::move(mqttConn), uplinkFeat, std::move(clientCertProvider),
                                               std::move(uplinkThing), std::move(settings));
    if (uplinkFeat) {
        // The feature lives as long as the process; a weak reference keeps the service free to end first.
        std::weak_ptr<uplinkService> weak = svc;
        uplinkFeat->OnDesiredStateChanged([weak](const model::DesiredProperties& desired) {
            if (auto self = weak.lock()) {
                self->updateConnections(desired);
            }
        });
    }
    base::Error err;
    if (withoutConnector && defaultCfg != nullptr && defaultCfg->Enabled) {
        err = svc->newConnection("default", *defaultCfg);
    }
    logger->Info("Finished initialization");
    if (err) {
        return err;
    }
    return svc;
}

void uplinkService::Start() {
    logger_->Info("Start UplinkService");
    if (!mqttConn_) {
        logger_->Info("No mqtt connector defined. Directly start all active uplink connections");
        connectUplink();
        return;
    }
    logger_->Info("Mqtt broker is configured. Wait for cloud connection before connecting to video broker");
    heartbeat_ = devicehealth::NewSystemHealthIntegration("Onvif Uplink", std::make_shared<gatewayTransport>(mqttConn_),
                                                          settings_.heartbeatOptions);
    // The connector keeps its subscribers for good: a weak reference lets the service end first.
    mqttConn_->OnConnectionStateChanged([weak = weak_from_this()](bool isConnected) {
        auto self = weak.lock();
        if (self) {
            self->onConnectionStateChanged(isConnected);
        }
    });
    bool expected = false;
    if (isMqttConnected_.compare_exchange_strong(expected, mqttConn_->ConnectionState()) && isMqttConnected_.load()) {
        onConnected();
    }
}

void uplinkService::onConnectionStateChanged(bool isConnected) {
    std::lock_guard lock(stateMu_);
    if (stopped_) {
        return;
    }
    const bool previous = isMqttConnected_.exchange(isConnected);
    if (previous == isConnected) {
        logger_->Infof("Mqtt connection state did not change. Is connected: %t", isConnected);
        return;
    }
    if (isConnected) {
        onConnected();
    } else {
        onDisconnected();
    }
}

void uplinkService::onConnected() {
    logger_->Info("Connected via mqtt => start all enabled uplinks");
    if (uplinkThing_) {
        uplinkThing_->Start();
    }
    connectUplink();
    heartbeat_->Start();
}

void uplinkService::onDisconnected() {
    logger_->Info("Lost mqtt connection => stop all active uplinks");
    if (uplinkThing_) {
        uplinkThing_->Stop();
    }
    disconnectUplink();
    heartbeat_->Stop();
}

void uplinkService::Stop() {
    logger_->Info("Stop UplinkService");
    std::lock_guard lock(stateMu_);
    stopped_ = true;
    disconnectUplink();
    CloseCertStores();
}

void uplinkService::connectUplink() {
    if (isUplinkConnected_.exchange(true)) {
        logger_->Info("Already connected - ignore connect request");
        return;
    }
    logger_->Info("Connect all enabled connections");
    std::shared_lock lock(connectionsMutex_);
    for (const auto& [id, conn] : connections_) {
        if (base::Error err = conn->Connect()) {
            logger_->Errorf("Failed to connect: %v", err);
        }
    }
}

void uplinkService::disconnectUplink() {
    if (!isUplinkConnected_.exchange(false)) {
        logger_->Info("Already disconnected - ignore disconnect request");
        return;
    }
    logger_->Info("Disconnect all connections");
    std::shared_lock lock(connectionsMutex_);
    for (const auto& [id, conn] : connections_) {
        conn->Disconnect();
    }
}

void uplinkService::updateConnections(const model::DesiredProperties& desired) {
    logger_->Debug("Update connections");
    {
        std::unique_lock lock(connectionsMutex_);
        std::vector<std::string> removed;
        for (const auto& [id, conn] : connections_) {
            logger_->Debugf("Existing connection: %s", id);
            auto it = desired.UplinkConnections.find(id);
            if (it != desired.UplinkConnections.end()) {
                logger_->Infof("Update config for connection: '%s'", id);
                model::UplinkConnection copy = it->second;
                if (base::Error err = conn->Update(copy)) {
                    logger_->Warnf("Update config for '%s': %v", id, err);
                }
                if (uplinkFeature_) {
                    uplinkFeature_->ConnectionConfigChanged(id, copy);
                }
            } else {
                logger_->Infof("Disconnect '%s'", id);
                conn->Disconnect();
                removed.push_back(id);
                if (uplinkFeature_) {
                    uplinkFeature_->ConnectionConfigChanged(id, std::nullopt);
                }
            }
        }
        for (const auto& id : removed) {
            connections_.erase(id);
        }
    }
    for (const auto& [id, cfg] : desired.UplinkConnections) {
        model::UplinkConnection copy = cfg;
        bool exists = false;
        {
            std::shared_lock lock(connectionsMutex_);
            exists = connections_.contains(id);
        }
        if (exists) {
            continue;
        }
        logger_->Infof("Add connection: '%s'", id);
        if (base::Error err = newConnection(id, copy)) {
            logger_->Warnf("Add connection '%s': %v", id, err);
        }
        if (uplinkFeature_) {
            uplinkFeature_->ConnectionConfigChanged(id, copy);
        }
    }
}

base::Error uplinkService::newConnection(const std::string& id, const model::UplinkConnection& cfg) {
    auto conn = [&]() -> base::Result<UplinkConnectionPtr> {
        if (settings_.connectionFactory) {
            return settings_.connectionFactory(id, cfg);
        }
        auto targets = settings_.targets ? *settings_.targets : cmdargs::Config().Targets();
        auto router = router::NewRouter(dialer_, std::move(targets), {router::WithHTTPDump(settings_.httpDump)});
        auto options = settings_.connectionOptions;
        options.push_back(WithHTTPDump(settings_.httpDump));
        auto made =
            NewUplinkConnection(id, &cfg, router, uplinkFeature_, settings_.realmConfig, certProvider_, options);
        if (!made.ok()) {
            return made.error();
        }
        return UplinkConnectionPtr(*made);
    }();
    if (!conn.ok()) {
        return conn.error();
    }
    addConnection(id, *conn);
    return {};
}

void uplinkService::addConnection(const std::string& id, const UplinkConnectionPtr& conn) {
    std::unique_lock lock(connectionsMutex_);
    connections_[id] = conn;
    if (isUplinkConnected_.load()) {
        if (base::Error err = conn->Connect()) {
            logger_->Errorf("Failed to connect: %v", err);
        }
    } else {
        logger_->Info("Not yet connected. Do not start connections now");
    }
}

std::vector<std::string> uplinkService::ConnectionIDs() {
    std::shared_lock lock(connectionsMutex_);
    std::vector<std::string> ids;
    for (const auto& [id, c] : connections_) {
        ids.push_back(id);
    }
    return ids;
}

}  // namespace kelvane::uplinkservice
