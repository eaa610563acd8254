#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dittoprotocol/dittoprotocol.h"
#include "logging/logger.h"

namespace kelvane::mqttconnector {

/// Keeps the properties publications of the service thing's features orderly: per feature at most one
/// envelope in flight (sent, not yet acknowledged) and one newer envelope waiting; a still newer one replaces
/// the waiting one. Acknowledgements are matched by correlation id. Thread safe; nothing but the logger is
/// called under the lock, and sending is the caller's.
class PropertiesCache {
  public:
    virtual ~PropertiesCache() = default;
    /// Forgets everything, in flight or not.
    virtual void Clear() = 0;
    /// The envelopes to send now: per feature the waiting one when nothing is in flight. A feature found
    /// blocked (both occupied) on more than 10 consecutive calls gives up its in-flight envelope and sends
    /// the waiting one.
    virtual std::vector<dittoprotocol::DittoPayload> Next() = 0;
    /// Takes the in-flight envelope with the acknowledgement's correlation id out of flight and returns it.
    virtual std::optional<dittoprotocol::DittoPayload> Pop(const dittoprotocol::DittoPayload& ack) = 0;
    /// A failed publication: when it is its feature's in-flight envelope, takes it out of flight and keeps it
    /// to be sent again unless a newer one waits; returns it then, none otherwise.
    virtual std::optional<dittoprotocol::DittoPayload> PrepareRetryIfLatest(
        const dittoprotocol::DittoPayload& failed) = 0;
    /// Enters a new envelope; true when the caller must send it now.
    virtual bool Push(const dittoprotocol::DittoPayload& envelope) = 0;
};

/// After this many consecutive blocked flushes a feature's in-flight envelope is given up.
inline constexpr int kMaxBlockedFlushes = 10;

class propertiesCache : public PropertiesCache {
  public:
    explicit propertiesCache(logging::LoggerPtr logger) : logger_(std::move(logger)) {}

    void Clear() override;
    std::vector<dittoprotocol::DittoPayload> Next() override;
    std::optional<dittoprotocol::DittoPayload> Pop(const dittoprotocol::DittoPayload& ack) override;
    std::optional<dittoprotocol::DittoPayload> PrepareRetryIfLatest(const dittoprotocol::DittoPayload& failed) override;
    bool Push(const dittoprotocol::DittoPayload& envelope) override;

  private:
    struct featureCache {
        std::optional<dittoprotocol::DittoPayload> inFlight;
        std::optional<dittoprotocol::DittoPayload> buffer;
        int blockedCnt = 0;
    };
    featureCache* entryLocked(const dittoprotocol::DittoPayload& envelope);

    logging::LoggerPtr logger_;
    std::mutex mux_;
    std::map<std::string, featureCache> features_;
};

std::unique_ptr<PropertiesCache> NewPropertiesCache(logging::LoggerPtr logger);

}  // namespace kelvane::mqttconnector
