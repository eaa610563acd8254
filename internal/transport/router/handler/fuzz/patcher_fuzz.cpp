// The inner request head of a plain CONNECT comes from the cloud client.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/transport/router/handler/patcher.h"
#include "logging/logger.h"
#include "net/testing/memory_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvane;
    net::MemoryConnOptions opts;
    opts.bufferSize = size + 64;
    auto [client, clientPeer] = net::NewMemoryConnPair(opts);
    auto [backend, backendPeer] = net::NewMemoryConnPair(opts);
    (void)net::WriteAll(*clientPeer, reinterpret_cast<const char*>(data), size);
    (void)clientPeer->Close();
    handler::patcher p{client.get(), backend.get(), std::chrono::seconds(5)};
    auto err = p.copyHeaders("Cookie", "b=2");
    (void)backend->Close();
    std::string out;
    char buf[4096];
    while (true) {
        auto r = backendPeer->Read(buf, sizeof buf);
        if (r.err) {
            break;
        }
        out.append(buf, r.n);
    }
    // What reaches the target never carries more than the input and the one line of ours.
    if (out.size() > size + 16) {
        __builtin_trap();
    }
    // A completed head ends with our cookie line.
    if (!err && out.rfind("Cookie: b=2\r\n\r\n") != out.size() - 15) {
        __builtin_trap();
    }
    return 0;
}
