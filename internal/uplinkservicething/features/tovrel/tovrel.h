#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/shared_mutex.h"
#include "base/task.h"
#include "base/time.h"
#include "internal/mqttconnector/interfaces.h"
#include "internal/uplinkservicething/feature.h"
#include "logging/logger.h"
#include "utils/atomic/atomic_flag.h"

namespace kelvane::tovrel {

inline constexpr const char* kFeatureID = "Tovrel";
inline constexpr const char* kDefinition = "com.quorlsecurity:Tovrel:1.0.0";
inline constexpr const char* kStartSubject = "startSynchronization";
inline constexpr const char* kStopSubject = "stopSynchronization";

struct DatabaseRevision {
    std::int64_t SyncSignalRevision = 0;
};
struct PropertiesStatus {
    DatabaseRevision Revision;
};
/// The feature's properties: {"status":{"databaseRevision":{"syncSignalRevision":N}}}.
struct Properties {
    PropertiesStatus Status;
};
struct ThingDesc {
    std::string ThingID;
};
/// The payload of both synchronisation messages: {"things":[{"thingId":"..."}]}.
struct StartSynchronizationPayload {
    std::vector<ThingDesc> Things;
};
/// The body of every reply.
struct MsgResult {
    int HttpStatus = 0;
    std::string Message;
    std::string ErrorCode;
    std::string Description;
    std::string Href;
};

struct Settings {
    /// The pause before a sync-state evaluation that found the twin not ready is repeated.
    base::Duration reevaluationDelay = std::chrono::seconds(20);
    base::ClockPtr clock = base::RealClock();
};
using Option = std::function<void(Settings&)>;
Option WithReevaluationDelay(base::Duration d);
Option WithClock(base::ClockPtr clock);

/// The cloud-sync feature "Tovrel": decides when the service thing is synchronised with the cloud, from the
/// twin's own record when the cloud connection comes up and from the "startSynchronization" and
/// "stopSynchronization" messages. Messages wait in an inbox of three; one event loop handles them in order.
/// The destructor ends the loop and the re-evaluation timers (the program keeps the feature for its lifetime).
class tovrelFeature : public uplinkservicething::Feature, public std::enable_shared_from_this<tovrelFeature> {
  public:
    tovrelFeature(std::shared_ptr<mqttconnector::CloudSynchronizer> mqtt, Settings settings);
    ~tovrelFeature() override;
    tovrelFeature(const tovrelFeature&) = delete;
    tovrelFeature& operator=(const tovrelFeature&) = delete;

    /// The started/stopped callback (the service thing's `IsSynchronizationStarted`); set before connecting.
    void SetIsSynchronizationStartedCallback(std::function<void(bool)> cb);
    void OnStart() override;
    void OnStop() override;
    /// Queues a live message without waiting; a full inbox is answered 429 at once.
    void HandleMessage(const std::string& subject, const std::string& payload,
                       const mqttconnector::ResponseFunc& response);

    /// The connector's connection-state callback.
    void onConnectionStateChanged(bool established);
    void onDefinitionChanged(const std::string& action, const std::string& featureID,
                             const std::vector<std::string>& definition);

  private:
    friend std::shared_ptr<tovrelFeature> NewFeatureTovrel(const std::shared_ptr<mqttconnector::CloudSynchronizer>&,
                                                           const std::vector<Option>&);
    struct inboxMessage {
        std::string Topic;
        std::string Subject;
        std::string Payload;
        mqttconnector::ResponseFunc Response;
    };

    void eventLoop();
    void evaluateSyncState();
    bool isReadyForSynchronization();
    void scheduleReevaluation();
    void onSynchronizationMessage(bool enable, const std::string& payload, const mqttconnector::ResponseFunc& resp);
    void reply(const mqttconnector::ResponseFunc& resp, int status, const std::string& err);
    void setProperties();
    void callStarted(bool started);

    std::shared_ptr<mqttconnector::CloudSynchronizer> mqtt_;
    Settings settings_;
    logging::LoggerPtr logger_;
    base::Chan<inboxMessage> inboxMsgQueue_{3};
    base::Chan<bool> signalSyncStateValidation_{1};
    base::Chan<bool> quit_{0};
    std::mutex callbackMutex_;
    std::function<void(bool)> isSynchronizationStarted_;
    base::SharedMutex propertiesMux_;
    Properties properties_;
    atomic::AtomicFlag isSyncingStarted_;
    base::WaitGroup tasks_;
};
using TovrelFeaturePtr = std::shared_ptr<tovrelFeature>;

/// Registers the connection-state callback, starts the event loop, subscribes for "Tovrel" and its messages,
/// then asks the connector to connect.
TovrelFeaturePtr NewFeatureTovrel(const std::shared_ptr<mqttconnector::CloudSynchronizer>& mqtt,
                                  const std::vector<Option>& options = {});

}  // namespace kelvane::tovrel
