// Parses arbitrary bytes as the targets option.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/config/cmdargs/cmdargs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto targets =
        kelvane::cmdargs::ParamTargetsCommandArgToObject(std::string_view(reinterpret_cast<const char*>(data), size));
    if (targets) {
        for (const auto& [name, url] : *targets) {
            (void)url.String();
        }
    }
    return 0;
}
