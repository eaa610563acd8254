#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dittoprotocol/dittoprotocol.h"

// Input: the MQTT topic, a newline, then the payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::size_t nl = in.find('\n');
    std::string_view topic = nl == std::string_view::npos ? in : in.substr(0, nl);
    std::string_view payload = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    auto m = kelvane::dittoprotocol::ParseMessage(topic, payload);
    if (m) {
        // What was read must be writable again (or refused with an error), and say the same when read back.
        auto text = kelvane::dittoprotocol::MarshalDittoPayload(m->Payload);
        if (text) {
            auto back = kelvane::dittoprotocol::ParseDittoPayload(*text);
            if (!back) {
                __builtin_trap();
            }
            auto again = kelvane::dittoprotocol::MarshalDittoPayload(*back);
            if (!again || *again != *text) {
                __builtin_trap();
            }
        }
        (void)m->Payload.String();
    }
    return 0;
}
