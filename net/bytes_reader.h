#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "net/conn.h"
#include "net/errors.h"

namespace kelvane::net {

/// A `Reader` over bytes held elsewhere (they must outlive it): hands them out in order, then `ErrEOF`.
class BytesReader : public Reader {
  public:
    explicit BytesReader(std::string_view data) : data_(data) {}
    IoResult Read(char* buf, std::size_t len) override {
        if (pos_ >= data_.size()) {
            return {0, ErrEOF};
        }
        std::size_t n = std::min(len, data_.size() - pos_);
        std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return {n, {}};
    }
    /// Bytes handed out so far.
    [[nodiscard]] std::size_t Pos() const { return pos_; }

  private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

}  // namespace kelvane::net
