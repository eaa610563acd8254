#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/chan.h"

namespace kelvane::osutil {

/// The text the signal watcher writes to standard output: a line break, 33 asterisks, "Shutdown signal NAME
/// received" and 33 asterisks, each line ending in a line break.
std::string ShutdownBanner(std::string_view signalName);

/// Registers for the interrupt and terminate signals, starts the signal watcher and returns the stop signal:
/// an unbuffered channel on which the watcher sends true once, at the first signal, after logging the
/// banner on the "OS" logger and writing `ShutdownBanner` to out (standard output when empty). The send
/// waits until a receiver takes it. Later signals are dropped: they neither act nor end the process.
base::Chan<bool> OsTerminateSignal(std::function<void(std::string_view)> out = {});

}  // namespace kelvane::osutil
