#pragma once

#include <string>
#include <vector>

#include "base/chan.h"

namespace kelvane::platform {

/// Catches signals from now on, before anyone listens: a signal caught before the first `NotifySignals` is handed
/// to the first subscription that names it, any later one is ignored while nobody listens. The signals are
/// blocked in the calling thread and so in the threads it starts from then on, which leaves them to the delivery
/// thread: call it first thing in main. A signal sent to one thread that blocks it (`raise`) stays pending. Only
/// SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1 and SIGUSR2 can be caught; another one stops the process.
void CatchSignals(const std::vector<int>& signals);

/// Delivers each arrival of one of signals to ch without blocking: a signal that finds ch full is dropped
/// (give ch a capacity). From the first registration of a signal on, its default action no longer happens,
/// also after `StopSignals`: the signal is then caught and ignored. Catches the signals as `CatchSignals` does.
/// Returns an id for `StopSignals`. Thread safe; the delivery task runs for the life of the process.
int NotifySignals(base::Chan<int> ch, const std::vector<int>& signals);

/// Ends the delivery registered under id; unknown ids are ignored.
void StopSignals(int id);

/// The conventional lower-case name of a signal ("interrupt" for SIGINT, "terminated" for SIGTERM,
/// "hangup", ...); "signal N" for others.
std::string SignalName(int sig);

}  // namespace kelvane::platform
