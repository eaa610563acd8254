#include "devicehealth/devicehealth.h"

#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/select.h"

namespace kelvane::devicehealth {

namespace {

constexpr const char* kAction = "modify";
constexpr const char* kState = "RUNNING";

bool acknowledges(int status) {
    return status == 200 || status == 201 || status == 202 || status == 204 || status == 412;
}

}  // namespace

base::Result<std::string> MarshalFeature(const feature& f) {
    auto ping = f.Properties.Status.LastPing.MarshalJSON();
    if (!ping.ok()) {
        return ping.error();
    }
    base::json::Writer w;
    w.BeginObject();
    w.Key("definition");
    w.BeginArray();
    for (const auto& d : f.Definition) {
        w.String(d);
    }
    w.EndArray();
    w.Key("properties");
    w.BeginObject();
    w.Key("status");
    w.BeginObject();
    const auto& s = f.Properties.Status;
    w.Key("state");
    w.String(s.State);
    w.Key("lastPing");
    w.Verbatim(*ping);
    w.Key("updateInterval");
    w.Int(s.UpdateInterval);
    w.Key("availableSensors");
    w.BeginObject();
    for (const auto& [name, sensor] : s.AvailableSensors) {
        w.Key(name);
        w.BeginObject();
        if (!sensor.Unit.empty()) {
            w.Key("unit");
            w.String(sensor.Unit);
        }
        w.Key("updateInterval");
        w.Int(sensor.UpdateInterval);
        if (!sensor.Category.empty()) {
            w.Key("category");
            w.String(sensor.Category);
        }
        w.EndObject();
    }
    w.EndObject();
    w.EndObject();
    w.EndObject();
    w.EndObject();
    if (w.Err()) {
        return w.Err();
    }
    return w.Take();
}

Option WithUpdateInterval(int seconds) {
    return [seconds](Options& o) { o.updateInterval = seconds; };
}
Option WithClock(base::ClockPtr clock) {
    return [clock = std::move(clock)](Options& o) { o.clock = clock; };
}

systemHealthIntegration::systemHealthIntegration(const std::string& name,
                                                 std::shared_ptr<mqttconnector::MQTTTransport> mqtt, Options options)
    : logger_(logging::NewLogger("SystemHealth")),
      mqtt_(std::move(mqtt)),
      featureName_(kFeaturePrefix + name),
      options_(std::move(options)) {
    if (options_.updateInterval == 0) {
        options_.updateInterval = 60;
    }
    base::Go(loopDone_, [this] { loop(); });
}

systemHealthIntegration::~systemHealthIntegration() {
    quit_.Close();
    loopDone_.Wait();
}

SystemHealthIntegrationPtr NewSystemHealthIntegration(const std::string& name,
                                                      std::shared_ptr<mqttconnector::MQTTTransport> mqtt,
                                                      const std::vector<Option>& options) {
    Options o;
    for (const auto& opt : options) {
        opt(o);
    }
    return std::make_shared<systemHealthIntegration>(name, std::move(mqtt), std::move(o));
}

void systemHealthIntegration::Start() {
    logger_->Info("Start");
    init_.Send(true);
}

void systemHealthIntegration::Stop() {
    logger_->Info("Stop");
    isConnected_.Unset();
}

void systemHealthIntegration::loop() {
    auto ticker = options_.clock->NewTicker(std::chrono::seconds(options_.updateInterval));
    bool initFeature = false;
    for (bool done = false; !done;) {
        base::Select()
            .Recv(quit_, [&](std::optional<bool>) { done = true; })
            .Recv(init_, [&](std::optional<bool> v) { initFeature = v.value_or(initFeature); })
            .Recv(acknowledged_, [&](std::optional<bool>) { initFeature = false; })
            .Recv(ticker->C(),
                  [&](std::optional<base::Time> t) {
                      if (t) {
                          handleTick(*t, initFeature);
                      }
                  })
            .Wait();
    }
    ticker->Stop();
}

void systemHealthIntegration::handleTick(const base::Time& t, bool initFeature) {
    if (initFeature && !isConnected_.IsSet()) {
        feature f;
        f.Definition = {kDefinition};
        {
            std::unique_lock lock(propertiesMutex_);
            properties_.Status.State = kState;
            properties_.Status.LastPing = time::TimeISO8601(options_.clock->Now().Local());
            properties_.Status.UpdateInterval = options_.updateInterval;
            f.Properties = properties_;
        }
        auto json = MarshalFeature(f);
        if (!json.ok()) {
            logger_->Errorf("error creating system health feature: %v", json.error());
            return;
        }
        if (base::Error err = mqtt_->PublishGatewayWithCallback(kAction, "features/" + featureName_, *json,
                                                                [weak = weak_from_this()](int status) {
                                                                    if (auto self = weak.lock()) {
                                                                        self->onAcknowledged(status);
                                                                    }
                                                                })) {
            logger_->Errorf("error publishing system health feature: %v", err);
        }
        return;
    }
    if (isConnected_.IsSet()) {
        auto ping = time::TimeISO8601(t.Local()).MarshalJSON();
        if (!ping.ok()) {
            logger_->Errorf("error sending last ping: %v", ping.error());
            return;
        }
        if (base::Error err =
                mqtt_->PublishGateway(kAction, "features/" + featureName_ + "/properties/status/lastPing", *ping)) {
            logger_->Errorf("error sending last ping: %v", err);
        }
    }
}

void systemHealthIntegration::onAcknowledged(int status) {
    if (!acknowledges(status)) {
        return;
    }
    isConnected_.Set();
    acknowledged_.TrySend(true);  // a value already waiting says the same
}

}  // namespace kelvane::devicehealth
