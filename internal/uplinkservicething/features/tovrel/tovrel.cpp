#include "internal/uplinkservicething/features/tovrel/tovrel.h"

#include <tuple>
#include <utility>

#include "base/json.h"
#include "base/select.h"
#include "base/sprintf.h"

namespace kelvane::tovrel {

constexpr std::string_view JsonName(const DatabaseRevision*) { return "DatabaseRevision"; }
constexpr auto JsonFields(const DatabaseRevision*) {
    return std::make_tuple(base::json::Always("syncSignalRevision", &DatabaseRevision::SyncSignalRevision));
}
constexpr std::string_view JsonName(const PropertiesStatus*) { return "PropertiesStatus"; }
constexpr auto JsonFields(const PropertiesStatus*) {
    return std::make_tuple(base::json::Always("databaseRevision", &PropertiesStatus::Revision));
}
constexpr std::string_view JsonName(const Properties*) { return "Properties"; }
constexpr auto JsonFields(const Properties*) {
    return std::make_tuple(base::json::Always("status", &Properties::Status));
}
constexpr std::string_view JsonName(const ThingDesc*) { return "ThingDesc"; }
constexpr auto JsonFields(const ThingDesc*) {
    return std::make_tuple(base::json::Always("thingId", &ThingDesc::ThingID));
}
constexpr std::string_view JsonName(const StartSynchronizationPayload*) { return "StartSynchronizationPayload"; }
constexpr auto JsonFields(const StartSynchronizationPayload*) {
    return std::make_tuple(base::json::Always("things", &StartSynchronizationPayload::Things));
}
constexpr std::string_view JsonName(const MsgResult*) { return "MsgResult"; }
constexpr auto JsonFields(const MsgResult*) {
    using base::json::Always;
    using base::json::IfSet;
    return std::make_tuple(Always("status", &MsgResult::HttpStatus), Always("message", &MsgResult::Message),
                           Always("error", &MsgResult::ErrorCode), IfSet("description", &MsgResult::Description),
                           IfSet("href", &MsgResult::Href));
}

namespace {

[[noreturn]] void internalFault(const std::string& text) { logging::FallbackLog().Fatal(text); }

}  // namespace

Option WithReevaluationDelay(base::Duration d) {
    return [d](Settings& s) { s.reevaluationDelay = d; };
}
Option WithClock(base::ClockPtr clock) {
    return [clock = std::move(clock)](Settings& s) { s.clock = clock; };
}

tovrelFeature::tovrelFeature(std::shared_ptr<mqttconnector::CloudSynchronizer> mqtt, Settings settings)
    : mqtt_(std::move(mqtt)), settings_(std::move(settings)), logger_(logging::NewLogger("Tovrel")) {}

tovrelFeature::~tovrelFeature() {
    quit_.Close();
    signalSyncStateValidation_.Close();
    tasks_.Wait();
}

TovrelFeaturePtr NewFeatureTovrel(const std::shared_ptr<mqttconnector::CloudSynchronizer>& mqtt,
                                  const std::vector<Option>& options) {
    Settings settings;
    for (const auto& o : options) {
        o(settings);
    }
    auto f = std::make_shared<tovrelFeature>(mqtt, std::move(settings));
    // The connector keeps its callbacks for good; weak references let the feature end first.
    std::weak_ptr<tovrelFeature> weak = f;
    mqtt->OnConnectionStateChanged([weak](bool established) {
        if (auto self = weak.lock()) {
            self->onConnectionStateChanged(established);
        }
    });
    base::Go(f->tasks_, [raw = f.get()] { raw->eventLoop(); });
    mqtt->Subscribe(
        kFeatureID,
        [weak](const std::string& action, const std::string& featureID, const std::vector<std::string>& def) {
            if (auto self = weak.lock()) {
                self->onDefinitionChanged(action, featureID, def);
            }
        },
        [](const std::string&, const std::string&, const std::string&, const std::string&) {});
    mqtt->SubscribeForMessages(kFeatureID, [weak](const std::string& subject, const std::string& payload,
                                                  const mqttconnector::ResponseFunc& response) {
        if (auto self = weak.lock()) {
            self->HandleMessage(subject, payload, response);
        }
    });
    f->logger_->Info("Subscribed for messages");
    mqtt->Connect();
    return f;
}

void tovrelFeature::SetIsSynchronizationStartedCallback(std::function<void(bool)> cb) {
    std::lock_guard lock(callbackMutex_);
    isSynchronizationStarted_ = std::move(cb);
}

void tovrelFeature::callStarted(bool started) {
    std::function<void(bool)> cb;
    {
        std::lock_guard lock(callbackMutex_);
        cb = isSynchronizationStarted_;
    }
    if (cb) {
        cb(started);
    }
}

void tovrelFeature::OnStart() { logger_->Info("OnStart"); }
void tovrelFeature::OnStop() { logger_->Info("OnStop"); }

void tovrelFeature::onConnectionStateChanged(bool established) {
    logger_->Infof("Cloud connection established: %t", established);
    if (established) {
        evaluateSyncState();
        return;
    }
    logging::DefaultLogger()->Warn("Lost connection to cloud");
    isSyncingStarted_.Unset();
}

void tovrelFeature::evaluateSyncState() {
    if (isSyncingStarted_.IsSet()) {
        logger_->Info("Synchronization already started - skip sync state evaluation");
        return;
    }
    if (!isReadyForSynchronization()) {
        scheduleReevaluation();
        return;
    }
    if (base::Error err = mqtt_->EnableFeatureSynchronization("", true)) {
        internalFault(base::Sprintf("cloud sync: cannot enable synchronisation: %v", err));
    }
    isSyncingStarted_.Set();
    callStarted(true);
    setProperties();
}

void tovrelFeature::scheduleReevaluation() {
    base::Go(tasks_, [this] {
        auto timer = settings_.clock->NewTimer(settings_.reevaluationDelay);
        bool fired = false;
        base::Select()
            .Recv(timer->C(), [&](std::optional<base::Time>) { fired = true; })
            .Recv(quit_, [](std::optional<bool>) {})
            .Wait();
        timer->Stop();
        if (!fired) {
            return;
        }
        // Waits while a signal is queued already; the destructor closes the queue.
        signalSyncStateValidation_.Send(true);
    });
}

bool tovrelFeature::isReadyForSynchronization() {
    logger_->Info("SyncStateValidation: Get Tovrel properties");
    auto res = mqtt_->Get(kFeatureID, "/properties");
    if (!res.ok()) {
        logger_->Errorf("Error getting feature %s : %v", kFeatureID, res.error());
        return false;
    }
    const auto& body = res->value;
    if (res->status == 200) {
        logger_->Info("SyncStateValidation: Got Tovrel properties");
        auto props = base::json::Unmarshal<Properties>(body);
        if (!props.ok()) {
            logger_->Errorf("Error marshalling properties: %v", props.error());
            return false;
        }
        {
            std::unique_lock lock(propertiesMux_);
            properties_.Status.Revision.SyncSignalRevision = props->Status.Revision.SyncSignalRevision + 1;
        }
        logger_->Info("SyncStateValidation: Incrementing SyncSignalRevision - start synchronization");
        return true;
    }
    if (res->status == 404 && body.find("things:thing.notfound") != std::string::npos) {
        logger_->Info(
            "SyncStateValidation: Initial synchronization is considered to be not completed - wait for "
            "startSynchronization message");
        return false;
    }
    if (res->status == 404 && body.find("things:feature.notfound") != std::string::npos) {
        logger_->Info(
            "SyncStateValidation: Service thing is provisioned, Tovrel thing is missing - start synchronization");
        return true;
    }
    logger_->Errorf("SyncStateValidation: Feature %s not found: %v", kFeatureID, body);
    return false;
}

void tovrelFeature::HandleMessage(const std::string& subject, const std::string& payload,
                                  const mqttconnector::ResponseFunc& response) {
    logger_->Infof("Incoming message: %s", subject);
    if (!inboxMsgQueue_.TrySend(inboxMessage{"", subject, payload, response})) {
        reply(response, 429, "Message cannot be accepted. Tovrel message queue is full.");
    }
}

void tovrelFeature::eventLoop() {
    for (;;) {
        bool quit = false;
        std::optional<inboxMessage> msg;
        bool validate = false;
        base::Select()
            .Recv(quit_, [&](std::optional<bool>) { quit = true; })
            .Recv(signalSyncStateValidation_, [&](std::optional<bool> v) { validate = v.has_value(); })
            .Recv(inboxMsgQueue_, [&](std::optional<inboxMessage> m) { msg = std::move(m); })
            .Wait();
        if (quit) {
            return;
        }
        if (validate) {
            evaluateSyncState();
        } else if (msg) {
            if (msg->Subject == kStopSubject) {
                onSynchronizationMessage(false, msg->Payload, msg->Response);
            } else if (msg->Subject == kStartSubject) {
                onSynchronizationMessage(true, msg->Payload, msg->Response);
            }
        }
    }
}

void tovrelFeature::onSynchronizationMessage(bool enable, const std::string& payload,
                                             const mqttconnector::ResponseFunc& resp) {
    auto parsed = base::json::Unmarshal<StartSynchronizationPayload>(payload);
    if (!parsed.ok()) {
        reply(resp, 400, parsed.error().Text());
        return;
    }
    if (parsed->Things.size() != 1) {
        reply(resp, 400, "One thingID is expected");
        return;
    }
    if (mqtt_->EnableFeatureSynchronization(parsed->Things[0].ThingID, enable)) {
        reply(resp, 400, "Another thingID is expected");
        return;
    }
    if (enable) {
        isSyncingStarted_.Set();
    } else {
        isSyncingStarted_.Unset();
    }
    callStarted(enable);
    reply(resp, 200, "");
    if (enable) {
        setProperties();
    }
}

void tovrelFeature::reply(const mqttconnector::ResponseFunc& resp, int status, const std::string& err) {
    MsgResult result;
    result.HttpStatus = status;
    result.Message = err;
    auto json = base::json::Marshal(result);
    if (!json.ok()) {
        internalFault(base::Sprintf("cloud sync: cannot serialise a reply: %v", json.error()));
    }
    if (resp) {
        resp(status, *json);
    }
}

void tovrelFeature::setProperties() {
    base::Result<std::string> json = [&] {
        std::shared_lock lock(propertiesMux_);
        return base::json::Marshal(properties_);
    }();
    if (!json.ok()) {
        internalFault(base::Sprintf("cloud sync: cannot serialise properties: %v", json.error()));
    }
    if (base::Error err = mqtt_->SetProperties(kFeatureID, *json)) {
        internalFault(base::Sprintf("cloud sync: cannot publish properties: %v", err));
    }
}

void tovrelFeature::onDefinitionChanged(const std::string& /*action*/, const std::string& /*featureID*/,
                                        const std::vector<std::string>& definition) {
    if (!definition.empty() && definition.front() == kDefinition) {
        logger_->Infof("Definition callback: feature definition: %s", definition.front());
        return;
    }
    logger_->Warnf("Definition callback: unexpected version mismatch. Got '%v', want '%s'. Set version %s", definition,
                   kDefinition, kDefinition);
    if (base::Error err = mqtt_->SetDefinition(kFeatureID, {kDefinition})) {
        internalFault(base::Sprintf("cloud sync: cannot set the definition: %v", err));
    }
}

}  // namespace kelvane::tovrel
