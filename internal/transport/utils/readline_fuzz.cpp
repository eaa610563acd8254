// Reads lines from arbitrary bytes with a small buffer, checking what ReadLine promises about counts and ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/transport/utils/utils.h"
#include "net/errors.h"

namespace {

class BytesReader : public kelvane::net::Reader {
public:
    BytesReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    kelvane::net::IoResult Read(char* buf, std::size_t len) override {
        if (pos_ >= size_) {
            return {0, kelvane::net::ErrEOF};
        }
        std::size_t n = std::min(len, size_ - pos_);
        std::memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return {n, {}};
    }
    [[nodiscard]] std::size_t Pos() const { return pos_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the buffer size, so the "buffer too small" path is reached too.
    std::vector<char> buf(1 + data[0] % 64);
    BytesReader r(data + 1, size - 1);
    for (;;) {
        std::size_t before = r.Pos();
        kelvane::net::IoResult res = kelvane::utils::ReadLine(r, buf.data(), buf.size());
        // Never more than the buffer, never more than was consumed from the stream.
        if (res.n > buf.size() || res.n != r.Pos() - before) {
            std::abort();
        }
        if (!res.err && (res.n < 2 || buf[res.n - 2] != '\r' || buf[res.n - 1] != '\n')) {
            std::abort();
        }
        if (res.err) {
            return 0;
        }
    }
}
