#include "internal/mqttconnector/properties_cache.h"

#include <memory>

#include "base/check.h"

namespace kelvane::mqttconnector {

namespace {

// The feature id of a properties path ("/features/ID/properties"): its third element split on "/".
std::optional<std::string> featureOf(const std::string& path) {
    std::size_t first = path.find('/');
    if (first == std::string::npos) {
        return std::nullopt;
    }
    std::size_t second = path.find('/', first + 1);
    if (second == std::string::npos) {
        return std::nullopt;
    }
    std::size_t third = path.find('/', second + 1);
    return path.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
}

}  // namespace

std::unique_ptr<PropertiesCache> NewPropertiesCache(logging::LoggerPtr logger) {
    return std::make_unique<propertiesCache>(std::move(logger));
}

propertiesCache::featureCache* propertiesCache::entryLocked(const dittoprotocol::DittoPayload& envelope) {
    auto id = featureOf(envelope.Path);
    if (!id) {
        return nullptr;
    }
    return &features_[*id];
}

bool propertiesCache::Push(const dittoprotocol::DittoPayload& envelope) {
    std::lock_guard lock(mux_);
    featureCache* e = entryLocked(envelope);
    if (e == nullptr) {
        return true;  // not a feature's properties: nothing to keep in order
    }
    if (!e->inFlight && !e->buffer) {
        e->inFlight = envelope;
        return true;
    }
    if (e->buffer) {
        KELVANE_CHECK(e->buffer->Path == envelope.Path, "only properties can be pushed to cloud");
        logger_->Info("Overwriting obsolete properties");
        e->buffer = envelope;
        return false;
    }
    e->buffer = envelope;
    logger_->Info("Caching properties, previous update on-going");
    return false;
}

std::optional<dittoprotocol::DittoPayload> propertiesCache::Pop(const dittoprotocol::DittoPayload& ack) {
    std::lock_guard lock(mux_);
    const std::string& corrID = ack.Headers.CorrelationId;
    for (auto& [id, e] : features_) {
        if (e.inFlight && e.inFlight->Headers.CorrelationId == corrID) {
            std::optional<dittoprotocol::DittoPayload> taken = std::move(e.inFlight);
            e.inFlight.reset();
            e.blockedCnt = 0;
            logger_->Debugf("Inflight message acknowledged for corrId '%s'", corrID);
            return taken;
        }
    }
    logger_->Warnf("No cache found for corrId '%s'", corrID);
    return std::nullopt;
}

std::optional<dittoprotocol::DittoPayload> propertiesCache::PrepareRetryIfLatest(
    const dittoprotocol::DittoPayload& failed) {
    std::lock_guard lock(mux_);
    featureCache* e = entryLocked(failed);
    if (e == nullptr || !e->inFlight || e->inFlight->Headers.CorrelationId != failed.Headers.CorrelationId) {
        return std::nullopt;
    }
    std::optional<dittoprotocol::DittoPayload> taken = std::move(e->inFlight);
    e->inFlight.reset();
    e->blockedCnt = 0;
    if (!e->buffer) {
        e->buffer = taken;
    }
    return taken;
}

std::vector<dittoprotocol::DittoPayload> propertiesCache::Next() {
    std::lock_guard lock(mux_);
    std::vector<dittoprotocol::DittoPayload> out;
    for (auto& [id, e] : features_) {
        if (!e.buffer) {
            continue;
        }
        if (e.inFlight) {
            ++e.blockedCnt;
            logger_->Warnf(
                "Waiting for response of inFlight message. Inflight and cache filled for feature %s. Buffer: %s "
                "(CorrID: %s), Inflight: %s (CorrID: %s), blockedCtn: %d",
                id, e.buffer->Topic.ThingID, e.buffer->Headers.CorrelationId, e.inFlight->Topic.ThingID,
                e.inFlight->Headers.CorrelationId, e.blockedCnt);
            if (e.blockedCnt <= kMaxBlockedFlushes) {
                continue;
            }
            // The acknowledgement is not coming: give up the envelope in flight so the newest state goes out.
            logger_->Error("Pushing properties to feature is blocked - waiting for inflight message ack for too long");
            e.inFlight.reset();
        }
        e.inFlight = std::move(e.buffer);
        e.buffer.reset();
        e.blockedCnt = 0;
        out.push_back(*e.inFlight);
    }
    return out;
}

void propertiesCache::Clear() {
    std::lock_guard lock(mux_);
    logger_->Info("Clearing properties cache");
    features_.clear();
}

}  // namespace kelvane::mqttconnector
