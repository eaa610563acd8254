#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"
#include "net/http/http.h"

namespace kelvane::transport {

/// Fills the buffer with random bytes; an error when the source fails.
using RandomSource = std::function<base::Error(unsigned char* buf, std::size_t len)>;

/// The process's cryptographic random source (safe for concurrent use).
RandomSource CryptoRandom();

/// A W3C Trace Context made afresh for one error answer.
struct traceContext {
    std::string traceID;   // 32 lower-case hexadecimal characters
    std::string parentID;  // 16 lower-case hexadecimal characters

    /// "00-" traceID "-" parentID "-01".
    [[nodiscard]] std::string TraceParent() const { return "00-" + traceID + "-" + parentID + "-01"; }
    /// "kelvane=" parentID.
    [[nodiscard]] std::string TraceState() const { return "kelvane=" + parentID; }
};

/// 2n lower-case hexadecimal characters from n random bytes; 2n zeros (and an Error log line) when the source
/// fails.
std::string generateTraceID(std::size_t n, const RandomSource& random = CryptoRandom());

/// traceID from 16 random bytes, parentID from 8.
traceContext newTraceContext(const RandomSource& random = CryptoRandom());

/// Sets "traceparent" and "tracestate", replacing earlier values.
void addTraceHeaders(http::ResponseWriter& w, const traceContext& tc);

}  // namespace kelvane::transport
