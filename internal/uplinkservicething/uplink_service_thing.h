#pragma once

#include <memory>
#include <vector>

#include "internal/uplinkservicething/feature.h"
#include "logging/logger.h"
#include "utils/atomic/atomic_flag.h"

namespace kelvane::uplinkservicething {

/// The connector's service thing: starts and stops its features together, each transition once, whichever
/// party (the uplink service or the cloud-sync feature) calls first. Thread safe; the features are called
/// outside any lock of the thing.
class uplinkServiceThing : public Thing {
  public:
    explicit uplinkServiceThing(std::vector<FeaturePtr> features);
    /// Runs every feature's `OnStart` in list order, unless started already.
    void Start() override;
    /// Runs every feature's `OnStop` in list order (not reversed), unless stopped already.
    void Stop() override;
    /// `Start` when started is true, `Stop` otherwise; the cloud-sync feature's started callback.
    void IsSynchronizationStarted(bool started);

  private:
    logging::LoggerPtr logger_;
    const std::vector<FeaturePtr> features_;
    atomic::AtomicFlag isStarted_;
};
using UplinkServiceThingPtr = std::shared_ptr<uplinkServiceThing>;

/// The service thing over features (the uplink feature first, then the cloud-sync feature), stopped.
UplinkServiceThingPtr NewUplinkServiceThing(std::vector<FeaturePtr> features);

}  // namespace kelvane::uplinkservicething
