#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "net/http2/client.h"

namespace kelvane::testbroker {

/// A load on one tunnel: `streams` requests in flight at once until `requests` GETs of `path` are answered.
struct LoadConfig {
    int streams = 100;
    int requests = 10000;
    std::string path = "/";
    /// Sent as "Authorization: Bearer TOKEN" when not empty.
    std::string token;
    std::string authority = "cloud.test:443";
};

struct LoadResult {
    int requests = 0;  ///< answered with 200 and a complete body
    int errors = 0;    ///< other statuses, failed streams
    std::uint64_t bytes = 0;
    double seconds = 0;
    std::map<int, int> statuses;
    std::string firstError;
    [[nodiscard]] double RequestsPerSecond() const { return seconds > 0 ? requests / seconds : 0; }
    [[nodiscard]] double BytesPerSecond() const { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }
};

/// Runs the load on tunnel and waits for its end.
LoadResult RunLoad(http2::ClientConn& tunnel, const LoadConfig& cfg);

/// "load requests=N errors=N seconds=S rps=R bytes_per_sec=B" (and " first_error=TEXT" when there was one).
std::string LoadLine(const LoadResult& r);

}  // namespace kelvane::testbroker
