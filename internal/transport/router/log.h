#pragma once

#include "logging/logger.h"

namespace kelvane::router {

/// The router's logger, unit "Router".
const logging::LoggerPtr& routerLog();

}  // namespace kelvane::router
