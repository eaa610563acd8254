#pragma once

#include <memory>
#include <utility>

#include "internal/transport/error_details.h"
#include "internal/transport/router/router.h"
#include "internal/transport/utils/utils.h"
#include "net/http/http.h"

namespace kelvane::router::testing {

/// The request entry of the connection loop without its admission and authorisation, for tests and benchmarks
/// that serve the router over an HTTP/2 connection: the target is the first path segment, a router failure is
/// answered 501 "Request processing failed".
class RoutingEntry : public http::Handler {
  public:
    explicit RoutingEntry(RouterPtr r) : router_(std::move(r)) {}
    void ServeHTTP(http::ResponseWriter& w, http::Request& req) override {
        auto [name, rest] = utils::SplitTargetPath(req.url.Path());
        (void)rest;
        auto h = router_->Handler(&req, name);
        if (!h.ok()) {
            transport::WriteErrorWithTraceHeader(w, "Request processing failed", h.error(), 501);
            return;
        }
        (*h)->ServeHTTP(w, req);
    }

  private:
    RouterPtr router_;
};

}  // namespace kelvane::router::testing
