#pragma once

#include <string>
#include <vector>

#include "base/chan.h"

namespace kelvane::platform {

/// Delivers each arrival of one of signals to ch without blocking: a signal that finds ch full is dropped
/// (give ch a capacity). From the first registration of a signal on, its default action no longer happens,
/// also after `StopSignals`: the signal is then caught and ignored. Returns an id for `StopSignals`.
/// Thread safe; the delivery task runs for the life of the process.
int NotifySignals(base::Chan<int> ch, const std::vector<int>& signals);

/// Ends the delivery registered under id; unknown ids are ignored.
void StopSignals(int id);

/// The conventional lower-case name of a signal ("interrupt" for SIGINT, "terminated" for SIGTERM,
/// "hangup", ...); "signal N" for others.
std::string SignalName(int sig);

}  // namespace kelvane::platform
