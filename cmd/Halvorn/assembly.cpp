#include "cmd/Halvorn/assembly.h"

#include <memory>

#include "base/uuid.h"
#include "cmd/Halvorn/run.h"
#include "internal/clientcert/clientcert.h"
#include "internal/config/cmdargs/cmdargs.h"
#include "internal/mqttclient/mqtt_client.h"
#include "internal/mqttconnector/mqtt_edge_connector.h"
#include "internal/uplinkservice/uplink_service.h"
#include "internal/uplinkservicething/features/tovrel/tovrel.h"
#include "internal/uplinkservicething/features/uplinkfeature/uplink_feature.h"
#include "internal/uplinkservicething/uplink_service_thing.h"

namespace kelvane::Halvorn {

namespace {

// Every object is built once and kept until the process ends; only the uplink service is stopped.
struct connectedMode {
    mqttclient::MqttClientPtr client;
    std::shared_ptr<mqttconnector::MqttEdgeConnector> connector;
    uplinkfeature::UplinkFeatureImplPtr uplinkFeature;
    tovrel::TovrelFeaturePtr tovrelFeature;
    uplinkservicething::UplinkServiceThingPtr thing;
};

connectedMode& keep() {
    static auto* objects = new connectedMode();  // never destroyed: tasks of these objects run to the end
    return *objects;
}

}  // namespace

base::Error RunServices(base::Chan<bool>& done, const std::string& brokerURL) {
    const auto& cfg = cmdargs::Config();
    const auto certProvider = std::make_shared<const clientcert::ClientCertProvider>();
    const auto defaultCfg = model::DefaultUplinkConnection();
    const std::vector<uplinkservice::ServiceOption> options = {uplinkservice::WithServiceHTTPDump(cfg.DumpHttp())};

    base::Result<uplinkservice::UplinkServicePtr> service = base::Error::New("not built");
    if (!brokerURL.empty()) {
        auto clientID = base::NewRandomUUID();
        if (!clientID.ok()) {
            logging::FallbackLog().Fatalf("cannot make an MQTT client identifier: %v", clientID.error());
        }
        auto& m = keep();
        m.client = mqttclient::NewMqttClientWrapper(brokerURL, *clientID);
        m.connector = mqttconnector::NewMqttEdgeConnector(m.client, {"OnvifUplinkService", "quorl-ous"},
                                                          logging::NewLogger("MqttConnector"));
        m.uplinkFeature = uplinkfeature::NewUplinkFeature(m.connector);
        m.tovrelFeature = tovrel::NewFeatureTovrel(m.connector);
        m.thing = uplinkservicething::NewUplinkServiceThing({m.uplinkFeature, m.tovrelFeature});
        m.tovrelFeature->SetIsSynchronizationStartedCallback(
            [thing = m.thing](bool started) { thing->IsSynchronizationStarted(started); });
        service =
            uplinkservice::NewUplinkService(m.connector, m.uplinkFeature, &defaultCfg, certProvider, m.thing, options);
    } else {
        MainLogger()->Warn("No MQTT connection defined in config");
        auto feature = uplinkfeature::NewUplinkFeature(nullptr);
        service = uplinkservice::NewUplinkService(nullptr, feature, &defaultCfg, certProvider, nullptr, options);
    }
    if (!service.ok()) {
        return service.error();
    }
    (*service)->Start();
    done.Recv();
    (*service)->Stop();
    // The process ends next: its connection to the edge agent is closed first, so that no connector task (the
    // dispatcher, a state notification, the client's own tasks) is still running while the process tears down.
    if (keep().connector) {
        keep().connector->Disconnect();
    }
    return {};
}

}  // namespace kelvane::Halvorn
