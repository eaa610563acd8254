#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/uplinkservicething/features/uplinkfeature/model/properties.h"
#include "internal/uplinkservicething/features/uplinkfeature/model/uplink_connection.h"

namespace kelvane::uplinkfeature {

/// Where uplink management reports what each uplink runs with. The calls may come from any task, some with
/// uplink locks held (a stream book's lock among them): an implementation copies what it is given, returns
/// soon and never calls back into uplink management.
class DiagnosticsConsumer {
  public:
    virtual ~DiagnosticsConsumer() = default;
    /// The configuration uplink id now runs with; none when the uplink was removed.
    virtual void ConnectionConfigChanged(const std::string& id, const std::optional<model::UplinkConnection>& cfg) = 0;
    /// Active streams per target name of uplink id.
    virtual void ConnectionCountChanged(const std::string& id, const std::map<std::string, int>& counts) = 0;
    /// The state of uplink id; none when it is gone.
    virtual void ConnectionStatusChanged(const std::string& id, const std::optional<model::Connection>& status) = 0;
};
using DiagnosticsConsumerPtr = std::shared_ptr<DiagnosticsConsumer>;

}  // namespace kelvane::uplinkfeature
