// Reads lines from arbitrary bytes with a small buffer, checking what ReadLine promises about counts and ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "internal/transport/utils/utils.h"
#include "net/bytes_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the buffer size, so the "buffer too small" path is reached too.
    std::vector<char> buf(1 + data[0] % 64);
    kelvane::net::BytesReader r(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    for (;;) {
        std::size_t before = r.Pos();
        kelvane::net::IoResult res = kelvane::utils::ReadLine(r, buf.data(), buf.size());
        // Never more than the buffer, never more than was consumed from the stream.
        KELVANE_CHECK(res.n <= buf.size() && res.n == r.Pos() - before, "a line longer than read or than the buffer");
        KELVANE_CHECK(res.err || (res.n >= 2 && buf[res.n - 2] == '\r' && buf[res.n - 1] == '\n'),
                      "a line without its CRLF");
        if (res.err) {
            return 0;
        }
    }
}
