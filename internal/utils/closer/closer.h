#pragma once

#include <concepts>
#include <memory>

#include "base/error.h"
#include "logging/logger.h"

namespace kelvane::closer {

/// Anything with `base::Error Close()`.
template <typename T>
concept Closer = requires(T& c) {
    { c.Close() } -> std::convertible_to<base::Error>;
};

/// Anything with `base::Error Flush()`.
template <typename T>
concept Flusher = requires(T& f) {
    { f.Flush() } -> std::convertible_to<base::Error>;
};

/// Closes c, if there is one, and logs a failure on logger at Error: "Error closing resource: %v".
template <Closer C>
void CloseAndLog(const logging::Logger& logger, C* c) {
    if (c == nullptr) {
        return;
    }
    if (base::Error err = c->Close()) {
        logger.Errorf("Error closing resource: %v", err);
    }
}
template <Closer C>
void CloseAndLog(const logging::Logger& logger, const std::shared_ptr<C>& c) {
    CloseAndLog(logger, c.get());
}
template <Closer C, typename D>
void CloseAndLog(const logging::Logger& logger, const std::unique_ptr<C, D>& c) {
    CloseAndLog(logger, c.get());
}

/// Like `CloseAndLog`, with the failure written to the process-wide fallback log.
template <Closer C>
void CloseAndLogSimple(C* c) {
    if (c == nullptr) {
        return;
    }
    if (base::Error err = c->Close()) {
        logging::FallbackLog().Printf("Error closing resource: %v", err);
    }
}
template <Closer C>
void CloseAndLogSimple(const std::shared_ptr<C>& c) {
    CloseAndLogSimple(c.get());
}
template <Closer C, typename D>
void CloseAndLogSimple(const std::unique_ptr<C, D>& c) {
    CloseAndLogSimple(c.get());
}

/// Flushes f, if there is one, and logs a failure on logger at Error: "Error flushing resource: %v".
template <Flusher F>
void FlushAndLog(const logging::Logger& logger, F* f) {
    if (f == nullptr) {
        return;
    }
    if (base::Error err = f->Flush()) {
        logger.Errorf("Error flushing resource: %v", err);
    }
}
template <Flusher F>
void FlushAndLog(const logging::Logger& logger, const std::shared_ptr<F>& f) {
    FlushAndLog(logger, f.get());
}

}  // namespace kelvane::closer
