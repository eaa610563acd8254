#pragma once

#include "base/chan.h"
#include "logging/logger.h"

namespace kelvane::Halvorn {

/// The name of the service and of the program's log sources.
inline constexpr const char* kServiceName = "Kelvane";

/// The entry's logger, unit "Main".
const logging::LoggerPtr& MainLogger();

/// The body of both run modes: crash capture (file logging only), fallback-log redirect, data directories,
/// then waits for the stop signal and stops in order. A stop signal already waiting ends it at once. Fatal
/// start-up failures (a directory that cannot be created, an invalid MQTT port) end the process with exit
/// status 1 through the fallback log.
void Run(base::Chan<bool> done);

}  // namespace kelvane::Halvorn
