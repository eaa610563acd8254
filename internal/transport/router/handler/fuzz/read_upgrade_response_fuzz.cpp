// A target's answer to an upgrade request, byte for byte as it arrives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/transport/router/handler/testing/recording_writer.h"
#include "internal/transport/router/handler/upgrade.h"
#include "logging/logger.h"
#include "net/http/grammar.h"
#include "net/testing/memory_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvane;
    static bool quiet = [] {
        logging::SetLogLevel({});
        return true;
    }();
    (void)quiet;
    net::MemoryConnOptions opts;
    opts.bufferSize = size + 16;
    auto [target, peer] = net::NewMemoryConnPair(opts);
    (void)net::WriteAll(*peer, reinterpret_cast<const char*>(data), size);
    (void)peer->Close();
    handler::testing::RecordingWriter w;
    auto err = handler::readUpgradeResponse(*target, w, std::chrono::seconds(5));
    // Success only after a complete head; a header name never keeps the connection-specific fields, and
    // every field that goes on is a token with a value free of control characters.
    if (!err && (w.GetHeader().Has("Upgrade") || w.GetHeader().Has("Connection"))) {
        __builtin_trap();
    }
    for (const auto& [name, values] : w.GetHeader()) {
        for (const auto& v : values) {
            if (!http::IsToken(name) || !http::ValidFieldValue(v)) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
