#include "internal/uplinkservicething/uplink_service_thing.h"

#include <utility>

namespace kelvane::uplinkservicething {

uplinkServiceThing::uplinkServiceThing(std::vector<FeaturePtr> features)
    : logger_(logging::NewLogger("UplinkThing")), features_(std::move(features)) {}

void uplinkServiceThing::Start() {
    if (!isStarted_.Set()) {
        return;
    }
    logger_->Info("Start");
    for (const auto& f : features_) {
        f->OnStart();
    }
}

void uplinkServiceThing::Stop() {
    if (!isStarted_.Unset()) {
        return;
    }
    logger_->Info("Stop");
    for (const auto& f : features_) {
        f->OnStop();
    }
}

void uplinkServiceThing::IsSynchronizationStarted(bool started) {
    if (started) {
        Start();
    } else {
        Stop();
    }
}

UplinkServiceThingPtr NewUplinkServiceThing(std::vector<FeaturePtr> features) {
    return std::make_shared<uplinkServiceThing>(std::move(features));
}

}  // namespace kelvane::uplinkservicething
