#pragma once

#include <map>
#include <string>
#include <utility>

#include "internal/uplinkservicething/features/uplinkfeature/model/uplink_connection.h"

namespace kelvane::provisioning {

/// Channel name to channel.
using ChannelMap = std::map<std::string, model::Channel>;

/// Compares the running configuration of an uplink with a new one. Returns (true, {}) when the whole uplink
/// must reconnect (address, trusted roots, enabled flag or realm changed); otherwise (false, channels), where
/// channels holds, under their names, the current channels whose streams must be cut: missing in other, or
/// `DisconnectRequired` given other's channel and the channel's entry in streamCounts (0 when absent). Lists
/// and maps are compared deeply and in order; absent and empty differ. The uplink-level limits are not
/// compared: they apply to new streams only.
std::pair<bool, ChannelMap> CompareUplinkConnection(const model::UplinkConnection& current,
                                                    const model::UplinkConnection& other,
                                                    const std::map<std::string, int>& streamCounts,
                                                    base::Time now = base::Time::Now());

}  // namespace kelvane::provisioning
