#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/shared_mutex.h"
#include "base/task.h"
#include "internal/mqttconnector/interfaces.h"
#include "logging/logger.h"
#include "utils/atomic/atomic_flag.h"
#include "utils/time/time_iso8601.h"

namespace kelvane::devicehealth {

inline constexpr const char* kDefinition = "com.quorl.io.deviceHealth:DeviceHealth:1.2.0";
inline constexpr const char* kFeaturePrefix = "DeviceHealth:";

struct availableSensor {
    std::string Unit;
    int UpdateInterval = 0;
    std::string Category;
};
struct status {
    std::string State;
    time::TimeISO8601 LastPing;
    int UpdateInterval = 0;
    std::map<std::string, availableSensor> AvailableSensors;
};
struct properties {
    status Status;
};
struct feature {
    std::vector<std::string> Definition;
    properties Properties;
};
/// The JSON text of the whole feature; fails for a last ping after the year 9999.
base::Result<std::string> MarshalFeature(const feature& f);

struct Options {
    /// Seconds between ticks; 0 means 60.
    int updateInterval = 0;
    /// The clock of the ticker (tests substitute one).
    base::ClockPtr clock = base::RealClock();
};
using Option = std::function<void(Options&)>;
Option WithUpdateInterval(int seconds);
Option WithClock(base::ClockPtr clock);

/// The device-health heartbeat on the gateway thing: after `Start`, writes the whole feature at each tick
/// until a write is acknowledged, then only the last ping. The loop runs from construction until destruction;
/// it writes only while started. Thread safe.
class systemHealthIntegration : public std::enable_shared_from_this<systemHealthIntegration> {
  public:
    systemHealthIntegration(const std::string& name, std::shared_ptr<mqttconnector::MQTTTransport> mqtt,
                            Options options);
    /// Ends the loop and waits for it.
    ~systemHealthIntegration();
    systemHealthIntegration(const systemHealthIntegration&) = delete;
    systemHealthIntegration& operator=(const systemHealthIntegration&) = delete;

    /// The next tick writes the whole feature; waits until the loop has taken the request.
    void Start();
    /// Ends the pings; the loop keeps running.
    void Stop();
    [[nodiscard]] const std::string& FeatureName() const { return featureName_; }

  private:
    void loop();
    void handleTick(const base::Time& t, bool initFeature);
    void onAcknowledged(int status);

    logging::LoggerPtr logger_;
    std::shared_ptr<mqttconnector::MQTTTransport> mqtt_;
    atomic::AtomicFlag isConnected_;
    base::SharedMutex propertiesMutex_;
    properties properties_;
    const std::string featureName_;
    base::Chan<bool> quit_{0};
    base::Chan<bool> init_{0};
    // The acknowledgement comes on the connector's dispatcher, which must never wait for this loop (the loop
    // may itself be waiting to queue a publication there): it is handed over without waiting.
    base::Chan<bool> acknowledged_{1};
    Options options_;
    base::WaitGroup loopDone_;
};
using SystemHealthIntegrationPtr = std::shared_ptr<systemHealthIntegration>;

/// The heartbeat of feature "DeviceHealth:" + name, its loop started.
SystemHealthIntegrationPtr NewSystemHealthIntegration(const std::string& name,
                                                      std::shared_ptr<mqttconnector::MQTTTransport> mqtt,
                                                      const std::vector<Option>& options = {});

}  // namespace kelvane::devicehealth
