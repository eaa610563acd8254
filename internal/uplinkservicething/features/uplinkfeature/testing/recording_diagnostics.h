#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "internal/uplinkservicething/features/uplinkfeature/diagnostics_consumer.h"

namespace kelvane::uplinkfeature::testing {

/// A `DiagnosticsConsumer` that keeps every report in arrival order, for tests to read and wait on.
class RecordingDiagnostics : public DiagnosticsConsumer {
  public:
    struct Report {
        enum class Kind { Config, Count, Status } kind = Kind::Status;
        std::string id;
        std::optional<model::UplinkConnection> config;
        std::map<std::string, int> counts;
        std::optional<model::Connection> status;
    };
    using Predicate = std::function<bool(const std::vector<Report>&)>;

    void ConnectionConfigChanged(const std::string& id, const std::optional<model::UplinkConnection>& cfg) override;
    void ConnectionCountChanged(const std::string& id, const std::map<std::string, int>& counts) override;
    void ConnectionStatusChanged(const std::string& id, const std::optional<model::Connection>& status) override;

    [[nodiscard]] std::vector<Report> Reports() const;
    /// The status reports so far (absent ones left out), oldest first.
    [[nodiscard]] std::vector<model::Connection> Statuses() const;
    /// The count reports so far, oldest first.
    [[nodiscard]] std::vector<std::map<std::string, int>> Counts() const;
    /// How many reports have arrived; a mark for the waits below.
    [[nodiscard]] std::size_t Size() const;

    /// Waits until pred holds for the reports so far; false after timeout.
    bool WaitFor(const Predicate& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// Waits for a status report with state (and, unless empty, errorCode) among the reports from index from on.
    bool WaitStatus(std::string_view state, std::string_view errorCode = "", std::size_t from = 0,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// Waits until the latest count report equals counts.
    bool WaitCounts(const std::map<std::string, int>& counts,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

  private:
    void add(Report r);

    mutable std::mutex mu_;
    std::vector<Report> reports_;
    base::Chan<base::Unit> changed_{1};
};

}  // namespace kelvane::uplinkfeature::testing
