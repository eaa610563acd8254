#include "base/uuid.h"

#include <array>
#include <cstdint>
#include <span>

#include "base/check.h"
#include "base/encoding.h"
#include "base/random.h"

namespace kelvane::base {

Result<std::string> NewRandomUUID() {
    std::array<std::uint8_t, 16> b{};
    if (Error err = RandomBytes(b.data(), b.size())) {
        return Error::New("random uuid: " + err.Text());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 10
    std::string hex = HexEncode(std::span<const std::uint8_t>(b));
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
           hex.substr(20);
}

std::string NewUUID() {
    auto id = NewRandomUUID();
    KELVANE_CHECK(id.ok(), id.error().Text());
    return std::move(id).value();
}

}  // namespace kelvane::base
