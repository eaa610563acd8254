#include "internal/provisioning/provisioning.h"

namespace kelvane::provisioning {

std::pair<bool, ChannelMap> CompareUplinkConnection(const model::UplinkConnection& current,
                                                    const model::UplinkConnection& other,
                                                    const std::map<std::string, int>& streamCounts, base::Time now) {
    if (current.RemoteAddress != other.RemoteAddress || current.TrustedCAs != other.TrustedCAs ||
        current.Enabled != other.Enabled || current.Access.Realm != other.Access.Realm) {
        return {true, {}};
    }
    ChannelMap toDisconnect;
    if (!current.Access.Rules) {
        return {false, toDisconnect};
    }
    static const model::Rules noRules;
    const model::Rules& otherRules = other.Access.Rules ? *other.Access.Rules : noRules;
    for (const auto& [name, channel] : *current.Access.Rules) {
        auto it = otherRules.find(name);
        int streams = 0;
        if (auto count = streamCounts.find(name); count != streamCounts.end()) {
            streams = count->second;
        }
        if (it == otherRules.end() || channel.DisconnectRequired(it->second, streams, now)) {
            toDisconnect.emplace(name, channel);
        }
    }
    return {false, toDisconnect};
}

}  // namespace kelvane::provisioning
