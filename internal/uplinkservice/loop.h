#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/shared_mutex.h"
#include "internal/transport/tracking/measurable_conn.h"
#include "internal/uplinkservicething/features/uplinkfeature/model/properties.h"
#include "net/http/http.h"
#include "net/http2/server.h"

namespace kelvane::uplinkservice {

class uplinkConnectionImpl;

/// The connection loop of one uplink: a task that dials the video broker, serves HTTP/2 on the tunnel with
/// the request entry as handler, and dials again when the tunnel ends or a dial fails; beside it the expiry
/// checker. It keeps the book of active streams and reports status and counts to the connection's consumer.
/// Its owner outlives it: the connection stops the loop before it goes.
class loop : public std::enable_shared_from_this<loop> {
  public:
    /// Makes the loop and starts its task; returns at once.
    static std::shared_ptr<loop> newLoop(uplinkConnectionImpl& uc);

    /// Stops the loop (closing a live tunnel) and waits until its task has ended. Later calls only wait.
    void Stop();
    /// Ends every active stream of channelName; returns how many.
    int CloseStream(const std::string& channelName);
    /// Active streams per channel name (channels without streams are absent).
    std::map<std::string, int> GetStreamCount();
    /// Whether the loop task has ended (stopped, or given up on a target failure).
    [[nodiscard]] bool Ended() const { return done_.IsClosed(); }

    explicit loop(uplinkConnectionImpl& uc);

  private:
    friend class requestEntry;

    void start();
    /// The dial and serve cycle; returns when the task is to end.
    void run();
    /// Waits d or until stop; false on stop.
    bool backoff(base::Duration d);
    [[nodiscard]] bool stopped();
    bool setConnection(const tracking::MeasurableConnPtr& conn);
    void connectionTimeoutChecker(base::Chan<base::Unit> stop);
    void serveRequest(http::ResponseWriter& w, http::Request& req);
    base::Error addConnectionInfo(http2::ResponseWriter* handle, const model::ChannelInfo& info);
    void removeConnectionInfo(http2::ResponseWriter* handle);
    struct countsSnapshot {
        std::uint64_t seq = 0;
        std::map<std::string, int> counts;
    };
    /// The per-target counts, numbered in book order; caller holds streamsLock_.
    countsSnapshot snapshotCountsLocked();
    /// Hands a snapshot to the consumer; called without streamsLock_ so a slow consumer never holds up the book.
    /// One caller reports at a time and also delivers the newer snapshots others leave it; an older snapshot
    /// than one already taken is dropped, so reported counts follow the book's order.
    void reportCounts(countsSnapshot snap);
    int numActiveSessions() const;
    void reportStatus(const model::Connection& status);

    uplinkConnectionImpl& uc_;

    base::SharedMutex uplinkLock_;
    net::ConnPtr uplink_;
    bool stop_ = false;
    base::Chan<base::Unit> done_;
    base::Chan<base::Unit> stopCh_;

    base::SharedMutex streamsLock_;
    std::map<http2::ResponseWriter*, model::ChannelInfo> streams_;
    std::map<std::string, int> streamsCountPerTarget_;
    std::map<std::string, int> streamsCountPerUser_;
    std::map<std::string, std::map<std::string, int>> sessionsPerUser_;
    std::uint64_t countsSeq_ = 0;  // under streamsLock_

    std::mutex reportMu_;
    std::optional<std::map<std::string, int>> pendingCounts_;
    std::uint64_t pendingSeq_ = 0;
    std::uint64_t takenSeq_ = 0;  // the newest snapshot handed to the consumer or being handed
    bool reporting_ = false;
};

}  // namespace kelvane::uplinkservice
