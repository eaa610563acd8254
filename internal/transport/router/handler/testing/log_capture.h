#pragma once

#include "logging/testing/console_capture.h"
#include "logging/logger.h"

namespace kelvane::handler::testing {

/// Collects every console line of the process while it lives, with all levels on (the handlers' Debug lines
/// are part of what their tests check), then restores the console.
class LogCapture : public logging::ConsoleCapture {
  public:
    LogCapture() {
        logging::SetLogLevel(
            {logging::LogLevel::Debug, logging::LogLevel::Info, logging::LogLevel::Warn, logging::LogLevel::Error});
    }
};

}  // namespace kelvane::handler::testing
