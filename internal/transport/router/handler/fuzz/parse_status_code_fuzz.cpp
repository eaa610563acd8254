// Status lines of targets are outside input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/transport/router/handler/upgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto code = kelvane::handler::parseStatusCode(line);
    if (!code.ok() && code.error().Text().empty()) {
        __builtin_trap();
    }
    return 0;
}
