#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "internal/uplinkservicething/features/uplinkfeature/model/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto desired = kelvane::model::ParseDesiredProperties(in);
    if (!desired) {
        return 0;
    }
    // A configuration that was read writes back, reads back equal, and exercises the record operations.
    auto text = kelvane::base::json::Marshal(*desired);
    if (!text) {
        __builtin_trap();
    }
    auto back = kelvane::model::ParseDesiredProperties(*text);
    if (!back || !(*back == *desired)) {
        __builtin_trap();
    }
    for (auto& [id, uplink] : desired->UplinkConnections) {
        (void)uplink.VideoBrokerUrl();
        if (uplink.Access.Rules) {
            for (const auto& [name, channel] : *uplink.Access.Rules) {
                (void)channel.DisconnectRequired(channel, 1);
                if (channel.Targets) {
                    (void)channel.Targets->Matches("/" + name + "/a/b");
                    (void)channel.Targets->String();
                }
            }
        }
    }
    return 0;
}
