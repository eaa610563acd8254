#include "internal/transport/error_details.h"

#include <cstdint>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "internal/transport/trace_context.h"
#include "logging/logger.h"

namespace kelvane::transport {
namespace {

const logging::LoggerPtr& logger() {
    static const logging::LoggerPtr l = logging::NewLogger("ErrorTracer");
    return l;
}

// Sets the content type, writes the status and the document; the write error, if any.
base::Error writeErrorWithJSONProblem(http::ResponseWriter& w, const ErrorDetails& details) {
    w.GetHeader().Set("Content-Type", "application/problem+json");
    w.WriteHeader(details.Status);
    std::string body = details.JSON();
    net::IoResult r = w.Write(body.data(), body.size());
    if (r.err) {
        return r.err;
    }
    if (r.n != body.size()) {
        return base::Error::New("short write");
    }
    return base::Error();
}

}  // namespace

std::string ErrorDetails::JSON() const {
    std::string out = "{\"type\":";
    out += base::json::Quote(Type);
    out += ",\"title\":";
    out += base::json::Quote(Title);
    out += ",\"status\":" + std::to_string(Status) + ",\"detail\":";
    out += base::json::Quote(Detail);
    out += ",\"technicalError\":";
    out += base::json::Quote(TechnicalError);
    out += '}';
    return out;
}

ErrorDetails NewErrorDetails(int status, std::string detail, std::string technicalError) {
    return ErrorDetails("about:blank", http::StatusText(status), status, std::move(detail), std::move(technicalError));
}

RandomSource CryptoRandom() { return base::RandomBytes; }

std::string generateTraceID(std::size_t n, const RandomSource& random) {
    std::vector<unsigned char> bytes(n);
    if (base::Error err = random(bytes.data(), bytes.size())) {
        logger()->Errorf("failed to generate random trace ID: %v", err);
        return std::string(2 * n, '0');
    }
    return base::HexEncode(std::span<const std::uint8_t>(bytes));
}

traceContext newTraceContext(const RandomSource& random) {
    return traceContext{generateTraceID(16, random), generateTraceID(8, random)};
}

void addTraceHeaders(http::ResponseWriter& w, const traceContext& tc) {
    w.GetHeader().Set("traceparent", tc.TraceParent());
    w.GetHeader().Set("tracestate", tc.TraceState());
}

void WriteErrorWithTraceHeader(http::ResponseWriter& w, std::string_view detail, const base::Error& err, int status) {
    ErrorDetails details;
    if (const auto* found = base::As<ErrorDetails>(err)) {
        details = NewErrorDetails(found->Status, found->Detail, found->TechnicalError);
    } else {
        details = NewErrorDetails(status, std::string(detail), err.Text());
    }
    traceContext tc = newTraceContext();
    addTraceHeaders(w, tc);
    logger()->Errorf("%s: %s. TraceParent: %s, %d", details.Detail, details.TechnicalError, tc.TraceParent(), status);
    if (base::Error werr = writeErrorWithJSONProblem(w, details)) {
        logger()->Errorf("Failed to write error response: %s", werr);
    }
}

}  // namespace kelvane::transport
