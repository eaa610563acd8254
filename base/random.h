#pragma once

#include <cstddef>

#include "base/error.h"

namespace kelvane::base {

/// Fills `buf[0, len)` from the system's cryptographic random source (keys, nonces, identifiers). On failure
/// the error carries the source's own reason and the contents of `buf` are unspecified. Thread-safe.
Error RandomBytes(unsigned char* buf, std::size_t len);

}  // namespace kelvane::base
