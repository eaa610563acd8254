#pragma once

#include <string>

#include "base/result.h"

namespace kelvane::base {

/// A random (version 4, RFC 9562 variant) UUID in its lower-case text form "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
/// Fails only when the system's cryptographic random source fails. Thread-safe.
Result<std::string> NewRandomUUID();

/// Like `NewRandomUUID`, for callers that cannot go on without one: a failing random source ends the process
/// with a message on standard error.
std::string NewUUID();

}  // namespace kelvane::base
