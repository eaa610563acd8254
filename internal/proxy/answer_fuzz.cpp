// Feeds arbitrary bytes to the reader of a proxy's answer head and, when a head was read, to the body reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/proxy/answer.h"
#include "net/bytes_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kelvane::net::BytesReader r(std::string_view(reinterpret_cast<const char*>(data), size));
    auto head = kelvane::proxy::ReadAnswerHead(r, 4096);
    if (head.ok()) {
        (void)head->Get("Content-Length");
        (void)kelvane::proxy::ReadAnswerBody(r, *head, 4096);
    }
    return 0;
}
