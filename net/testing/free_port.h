#pragma once

namespace kelvane::testing {

/// A loopback TCP port that was free a moment ago (bound to port 0, then released); 0 if none could be had.
/// For peers that must be told their port before they start, and for addresses where nothing listens.
int FreePort();

}  // namespace kelvane::testing
