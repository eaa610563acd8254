// Reads arbitrary bytes as config.toml: must never crash, whatever the document holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/config/cmdargs/cmdargs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kelvane::cmdargs::CmdArgsConfig cfg([](std::string_view p) { return std::string(p); }, "/data");
    std::string_view content(reinterpret_cast<const char*>(data), size);
    if (!cfg.ParseConfigTOML(content) && !cfg.ParseCommandLine({})) {
        (void)cfg.ParseTargets();
        (void)cfg.GetMQTTBrokerURL();
    }
    return 0;
}
