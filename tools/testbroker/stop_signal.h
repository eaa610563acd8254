#pragma once

namespace kelvane::testbroker {

/// For the peers' mains: blocks SIGTERM and SIGINT in the calling thread (call it before any task starts, so
/// every task inherits the mask and only `WaitStopSignal` receives them) and ignores SIGPIPE.
void BlockStopSignals();
/// Waits for SIGTERM or SIGINT and returns its number.
int WaitStopSignal();

}  // namespace kelvane::testbroker
