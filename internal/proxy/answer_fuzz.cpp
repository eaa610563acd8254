// Feeds arbitrary bytes to the reader of a proxy's answer head and, when a head was read, to the body reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/proxy/answer.h"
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

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    BytesReader r(data, size);
    auto head = kelvane::proxy::ReadAnswerHead(r, 4096);
    if (head.ok()) {
        (void)head->Get("Content-Length");
        (void)kelvane::proxy::ReadAnswerBody(r, *head, 4096);
    }
    return 0;
}
