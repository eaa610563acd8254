#pragma once

#include <memory>

namespace kelvane::uplinkservicething {

/// A feature of the service thing, started and stopped with it.
class Feature {
  public:
    virtual ~Feature() = default;
    /// The feature may publish from now on.
    virtual void OnStart() = 0;
    /// The feature stops publishing.
    virtual void OnStop() = 0;
};
using FeaturePtr = std::shared_ptr<Feature>;

/// The service thing as the uplink service holds it.
class Thing {
  public:
    virtual ~Thing() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};
using ThingPtr = std::shared_ptr<Thing>;

}  // namespace kelvane::uplinkservicething
