#pragma once

#include <string>

#include "base/chan.h"
#include "logging/logger.h"
#include "platform/environment.h"

namespace kelvane::Halvorn {

/// The name of the service and of the program's log sources.
inline constexpr const char* kServiceName = "Kelvane";

/// The entry's logger, unit "Main".
const logging::LoggerPtr& MainLogger();

/// The certificate-store root: $KELVANE_CERTSTORE_ROOT when set and not empty, else programData + "/certstore".
std::string CertStoreRootFor(const std::string& programData, const platform::Getenv& getenv = platform::ProcessGetenv);

/// The body of both run modes: crash capture (file logging only), fallback-log redirect, data directories,
/// the certificate-store root (`CertStoreRootFor`), then waits for the stop signal and stops in order. A stop signal
/// already waiting ends it at once. Fatal start-up failures (a directory that cannot be created, an invalid MQTT port)
/// end the process with exit status 1 through the fallback log.
void Run(base::Chan<bool> done);

}  // namespace kelvane::Halvorn
