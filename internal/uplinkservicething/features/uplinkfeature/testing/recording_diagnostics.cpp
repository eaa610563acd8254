#include "internal/uplinkservicething/features/uplinkfeature/testing/recording_diagnostics.h"

#include <algorithm>

namespace kelvane::uplinkfeature::testing {

void RecordingDiagnostics::ConnectionConfigChanged(const std::string& id,
                                                   const std::optional<model::UplinkConnection>& cfg) {
    add(Report{Report::Kind::Config, id, cfg, {}, std::nullopt});
}

void RecordingDiagnostics::ConnectionCountChanged(const std::string& id, const std::map<std::string, int>& counts) {
    add(Report{Report::Kind::Count, id, std::nullopt, counts, std::nullopt});
}

void RecordingDiagnostics::ConnectionStatusChanged(const std::string& id,
                                                   const std::optional<model::Connection>& status) {
    add(Report{Report::Kind::Status, id, std::nullopt, {}, status});
}

void RecordingDiagnostics::add(Report r) {
    {
        std::lock_guard lock(mu_);
        reports_.push_back(std::move(r));
    }
    changed_.TrySend(base::Unit{});
}

std::vector<RecordingDiagnostics::Report> RecordingDiagnostics::Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
}

std::vector<model::Connection> RecordingDiagnostics::Statuses() const {
    std::vector<model::Connection> out;
    for (const auto& r : Reports()) {
        if (r.kind == Report::Kind::Status && r.status) {
            out.push_back(*r.status);
        }
    }
    return out;
}

std::vector<std::map<std::string, int>> RecordingDiagnostics::Counts() const {
    std::vector<std::map<std::string, int>> out;
    for (const auto& r : Reports()) {
        if (r.kind == Report::Kind::Count) {
            out.push_back(r.counts);
        }
    }
    return out;
}

std::size_t RecordingDiagnostics::Size() const {
    std::lock_guard lock(mu_);
    return reports_.size();
}

bool RecordingDiagnostics::WaitFor(const Predicate& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred(Reports())) {
            return true;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // Several waiters share the one wake-up; a short bound makes a waiter that missed it look again.
        changed_.RecvFor(std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(20)));
    }
}

bool RecordingDiagnostics::WaitStatus(std::string_view state, std::string_view errorCode, std::size_t from,
                                      std::chrono::milliseconds timeout) {
    return WaitFor(
        [&](const std::vector<Report>& reports) {
            for (std::size_t i = from; i < reports.size(); ++i) {
                const auto& r = reports[i];
                if (r.kind == Report::Kind::Status && r.status && r.status->State == state &&
                    (errorCode.empty() || r.status->ErrorCode == errorCode)) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

bool RecordingDiagnostics::WaitCounts(const std::map<std::string, int>& counts, std::chrono::milliseconds timeout) {
    return WaitFor(
        [&](const std::vector<Report>& reports) {
            for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
                if (it->kind == Report::Kind::Count) {
                    return it->counts == counts;
                }
            }
            return false;
        },
        timeout);
}

}  // namespace kelvane::uplinkfeature::testing
