#include "internal/uplinkservice/loop.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/select.h"
#include "base/task.h"
#include "base/timetext.h"
#include "internal/transport/error_details.h"
#include "internal/transport/router/handler/dump.h"
#include "internal/uplinkservice/resource_metadata.h"
#include "internal/uplinkservice/uplink_connection.h"
#include "internal/utils/closer/closer.h"

namespace kelvane::uplinkservice {

namespace {

constexpr int kMaxBackoffSteps = 60;

// The back-off before attempt retry, in units: 0, then 2^retry up to 60.
int backoffSteps(int retry) {
    if (retry <= 0) {
        return 0;
    }
    if (retry >= 6) {
        return kMaxBackoffSteps;
    }
    return std::min(1 << retry, kMaxBackoffSteps);
}

}  // namespace

/// The handler of every stream the cloud opens through the tunnel.
class requestEntry : public http::Handler {
  public:
    explicit requestEntry(std::shared_ptr<loop> l) : loop_(std::move(l)) {}
    void ServeHTTP(http::ResponseWriter& w, http::Request& req) override { loop_->serveRequest(w, req); }

  private:
    std::shared_ptr<loop> loop_;
};

loop::loop(uplinkConnectionImpl& uc) : uc_(uc) {}

std::shared_ptr<loop> loop::newLoop(uplinkConnectionImpl& uc) {
    auto l = std::make_shared<loop>(uc);
    base::Go([l] { l->start(); });
    return l;
}

void loop::reportStatus(const model::Connection& status) { uc_.diag_->ConnectionStatusChanged(uc_.ID(), status); }

void loop::start() {
    reportStatus(model::NewConnectionPropertiesDisconnected());
    base::Chan<base::Unit> checkerStop;
    base::WaitGroup checker;
    auto self = shared_from_this();
    base::Go(checker, [self, checkerStop] { self->connectionTimeoutChecker(checkerStop); });
    run();
    checkerStop.Send(base::Unit{});
    checker.Wait();
    {
        // The last tunnel goes with the task, not with whichever thread drops the loop last (possibly after
        // the process began to exit).
        std::unique_lock lock(uplinkLock_);
        uplink_.reset();
    }
    done_.Close();
}

bool loop::stopped() {
    std::shared_lock lock(uplinkLock_);
    return stop_;
}

bool loop::backoff(base::Duration d) {
    if (stopCh_.IsClosed()) {
        return false;
    }
    if (d <= base::Duration::zero()) {
        return true;
    }
    auto timer = uc_.settings_.clock->NewTimer(d);
    bool stop = false;
    base::Select()
        .Recv(timer->C(), [](std::optional<base::Time>) {})
        .Recv(stopCh_, [&](std::optional<base::Unit>) { stop = true; })
        .Wait();
    timer->Stop();
    return !stop;
}

void loop::run() {
    const auto& log = *uc_.settings_.logger;
    int retry = 0;
    for (;;) {
        broker::Tunnel tunnel;
        for (;;) {
            int steps = backoffSteps(retry);
            log.Infof("Try to connect to target (retry: %d. Sec: %.0f)", retry, static_cast<double>(steps));
            if (stopped() || !backoff(uc_.settings_.backoffUnit * steps)) {
                log.Info("Stop connection");
                reportStatus(model::NewConnectionPropertiesDisconnected());
                return;
            }
            base::Error jwksErr = uc_.LoadJwksUriIfNotSet();
            ++retry;
            if (jwksErr) {
                log.Errorf("Loading jwks config failed: %v", jwksErr);
                reportStatus(model::NewConnectionPropertiesError(std::string(model::ErrorCodeOidc), jwksErr));
                continue;
            }
            BrokerTarget target = uc_.GetTarget();
            if (target.err) {
                log.Errorf("Failed to get target - stop connection loop: %s (%s)", target.err, target.code);
                reportStatus(model::NewConnectionPropertiesError(target.code, target.err));
                return;
            }
            auto dialed = uc_.settings_.dialBroker(target.url, target.tls, uc_.settings_.brokerOptions);
            if (!dialed.ok()) {
                base::Error err = base::Wrap("connection to Video Broker failed: %w", dialed.error());
                log.Error(err.Text());
                reportStatus(model::NewConnectionPropertiesError(std::string(model::ErrorCodeConnection), err));
                continue;
            }
            tunnel = std::move(dialed).value();
            break;
        }
        if (!setConnection(tunnel.conn)) {
            log.Info("Stop requested after connecting - closing connection");
            closer::CloseAndLog(log, tunnel.conn);
            reportStatus(model::NewConnectionPropertiesDisconnected());
            return;
        }
        log.Info("Connection to Video Broker established");
        base::WaitGroup monitor;
        base::Go(monitor, [this, conn = tunnel.conn] {
            tracking::SpeedMonitor(*uc_.settings_.logger, uc_.settings_.speedMonitorInterval, conn->MonitorChannel(),
                                   uc_.settings_.clock);
        });
        log.Debug("Starting h2 server");
        reportStatus(model::NewConnectionPropertiesConnected(tunnel.clientURL));
        http2::ServeConn(tunnel.conn, std::make_shared<requestEntry>(shared_from_this()), uc_.settings_.serverOptions);
        closer::CloseAndLog(log, tunnel.conn);
        monitor.Wait();
        retry = 0;
    }
}

bool loop::setConnection(const tracking::MeasurableConnPtr& conn) {
    std::unique_lock lock(uplinkLock_);
    if (stop_) {
        return false;
    }
    uplink_ = conn;
    return true;
}

void loop::Stop() {
    const auto& log = *uc_.settings_.logger;
    log.Info("Stop loop");
    {
        std::unique_lock lock(uplinkLock_);
        if (!stop_) {
            stop_ = true;
            stopCh_.Close();
            if (uplink_) {
                if (base::Error err = uplink_->Close()) {
                    log.Errorf("Failed to close uplink connection. %s", err);
                }
            }
        }
    }
    log.Info("Send stop signal for loop");
    done_.Recv();
}

void loop::connectionTimeoutChecker(base::Chan<base::Unit> stop) {
    const auto& log = *uc_.settings_.logger;
    log.Info("Start connection timeout checker");
    auto ticker = uc_.settings_.clock->NewTicker(uc_.settings_.expiryCheckInterval);
    for (bool running = true; running;) {
        base::Select()
            .Recv(ticker->C(),
                  [&](std::optional<base::Time>) {
                      for (const auto& [name, channel] : uc_.GetExpiredChannels(uc_.settings_.clock->Now())) {
                          if (CloseStream(name) > 0) {
                              log.Infof("Connection to %s was valid until %s. Close connection now", name,
                                        channel.ValidUntil.String());
                          }
                      }
                  })
            .Recv(stop, [&](std::optional<base::Unit>) { running = false; })
            .Wait();
    }
    ticker->Stop();
    log.Info("Connection timeout checker stopped");
}

void loop::serveRequest(http::ResponseWriter& w, http::Request& req) {
    const auto& log = *uc_.settings_.logger;
    if (uc_.settings_.httpDump) {
        log.Debugf("Request: %s", handler::DumpRequestHead(req));
    }
    if (req.method == "GET" && req.url.Path() == kProtectedResourcePath) {
        uc_.wellKnownResourceConfig(w);
        return;
    }
    model::ChannelInfo info;
    {
        std::shared_lock lock(uc_.jwtResolverMux_);
        auto authorized = uc_.jwtResolver_->IsAuthorized(req.header.Get("Authorization"), &req.url);
        if (!authorized.ok()) {
            lock.unlock();
            transport::WriteErrorWithTraceHeader(w, "User authorization failed", authorized.error(), 401);
            return;
        }
        info = std::move(authorized).value();
        if (!info.ValidUntil.IsZero()) {
            w.GetHeader().Set("Expires", base::FormatHTTPDate(info.ValidUntil.UTC()));
        }
    }
    auto* handle = dynamic_cast<http2::ResponseWriter*>(&w);
    if (handle == nullptr) {
        transport::WriteErrorWithTraceHeader(w, "Request failed due to a connection handling issue",
                                             base::Error::New("closer interface not implemented"), 501);
        return;
    }
    base::Error admitted = addConnectionInfo(handle, info);
    // At the stream's end, which may come after this function returned (a stream handed on by its handler).
    handle->AtEnd([this, handle] { removeConnectionInfo(handle); });
    if (admitted) {
        transport::WriteErrorWithTraceHeader(w, "Too many parallel connections, please try again later", admitted, 429);
        return;
    }
    auto h = uc_.router_->Handler(&req, info.Target);
    if (!h.ok()) {
        transport::WriteErrorWithTraceHeader(w, "Request processing failed", h.error(), 501);
        return;
    }
    (*h)->ServeHTTP(w, req);
}

int loop::numActiveSessions() const {
    int n = 0;
    for (const auto& [user, sessions] : sessionsPerUser_) {
        n += static_cast<int>(sessions.size());
    }
    return n;
}

base::Error loop::addConnectionInfo(http2::ResponseWriter* handle, const model::ChannelInfo& info) {
    auto limits = uc_.GetLimits();
    std::unique_lock lock(streamsLock_);
    const std::string target = info.Target.empty() ? "undefined" : info.Target;
    if (limits.SessionLimit > 0 && numActiveSessions() >= limits.SessionLimit) {
        return base::Errorf("too many sessions, configured limit: %d", limits.SessionLimit);
    }
    if (auto user = sessionsPerUser_.find(info.Username); user != sessionsPerUser_.end()) {
        if (!user->second.contains(info.SessionId) && limits.SessionLimitPerUser > 0 &&
            static_cast<int>(user->second.size()) >= limits.SessionLimitPerUser) {
            return base::Errorf("too many sessions for user, configured limit: %d", limits.SessionLimitPerUser);
        }
    }
    int& targetCount = streamsCountPerTarget_[target];
    if (limits.ConnectionLimit > 0 && static_cast<int>(streams_.size()) + 1 > limits.ConnectionLimit) {
        return base::Errorf("too many connections, configured limit: %d", limits.ConnectionLimit);
    }
    if (info.Limit > 0 && targetCount + 1 > info.Limit) {
        return base::Errorf("too many connections for endpoint %s, configured limit: %d", target, info.Limit);
    }
    // Per-user entries exist only while the user has streams, so the book does not grow with every user seen.
    auto userCount = streamsCountPerUser_.find(info.Username);
    if (limits.ConnectionLimitPerUser > 0 && userCount != streamsCountPerUser_.end() &&
        userCount->second + 1 > limits.ConnectionLimitPerUser) {
        return base::Errorf("too many connections for user, configured limit: %d", limits.ConnectionLimitPerUser);
    }
    ++targetCount;
    ++streamsCountPerUser_[info.Username];
    int& sessionCount = sessionsPerUser_[info.Username][info.SessionId];
    uc_.settings_.logger->Debugf("Increment SessionsPerUser to %d (sessionId: %s)", sessionCount + 1, info.SessionId);
    ++sessionCount;
    streams_[handle] = info;
    // A refused stream is reported by its release only.
    auto snap = snapshotCountsLocked();
    lock.unlock();
    reportCounts(std::move(snap));
    return {};
}

void loop::removeConnectionInfo(http2::ResponseWriter* handle) {
    const auto& log = *uc_.settings_.logger;
    std::unique_lock lock(streamsLock_);
    if (auto it = streams_.find(handle); it != streams_.end()) {
        model::ChannelInfo info = std::move(it->second);
        streams_.erase(it);
        const std::string target = info.Target.empty() ? "undefined" : info.Target;
        if (int& n = streamsCountPerTarget_[target]; n > 0) {
            --n;
        }
        if (auto user = streamsCountPerUser_.find(info.Username);
            user != streamsCountPerUser_.end() && --user->second <= 0) {
            streamsCountPerUser_.erase(user);
        }
        if (auto user = sessionsPerUser_.find(info.Username); user != sessionsPerUser_.end()) {
            int& n = user->second[info.SessionId];
            --n;
            log.Debugf("Decrement SessionsPerUser to %d (sessionId: %s)", n, info.SessionId);
            if (n <= 0) {
                log.Debugf("Delete sessionId %s from SessionsPerUser", info.SessionId);
                user->second.erase(info.SessionId);
                if (user->second.empty()) {
                    sessionsPerUser_.erase(user);
                }
            }
        }
    }
    auto snap = snapshotCountsLocked();
    lock.unlock();
    reportCounts(std::move(snap));
}

loop::countsSnapshot loop::snapshotCountsLocked() { return countsSnapshot{++countsSeq_, streamsCountPerTarget_}; }

void loop::reportCounts(countsSnapshot snap) {
    std::unique_lock lock(reportMu_);
    if (snap.seq <= takenSeq_ || (pendingCounts_ && snap.seq <= pendingSeq_)) {
        return;
    }
    pendingSeq_ = snap.seq;
    pendingCounts_ = std::move(snap.counts);
    if (reporting_) {
        return;
    }
    reporting_ = true;
    while (pendingCounts_) {
        std::map<std::string, int> counts = std::move(*pendingCounts_);
        pendingCounts_.reset();
        takenSeq_ = pendingSeq_;
        lock.unlock();
        uc_.diag_->ConnectionCountChanged(uc_.ID(), counts);
        lock.lock();
    }
    reporting_ = false;
}

int loop::CloseStream(const std::string& channelName) {
    std::unique_lock lock(streamsLock_);
    int closed = 0;
    for (const auto& [handle, info] : streams_) {
        if (info.Name == channelName) {
            closer::CloseAndLog(*uc_.settings_.logger, handle);
            ++closed;
        }
    }
    return closed;
}

std::map<std::string, int> loop::GetStreamCount() {
    std::shared_lock lock(streamsLock_);
    std::map<std::string, int> counts;
    for (const auto& [handle, info] : streams_) {
        ++counts[info.Name];
    }
    return counts;
}

}  // namespace kelvane::uplinkservice
