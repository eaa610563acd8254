#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/transport/copier/copier.h"
#include "net/conn.h"
#include "net/http/http.h"

namespace kelvane::handler {

/// The target answered an upgrade request with a status other than 101.
class HTTPStatusError : public base::ErrorBase {
  public:
    explicit HTTPStatusError(std::int64_t status) : StatusCode(status) {}
    std::int64_t StatusCode;
    /// "unexpected HTTP status %d from target".
    [[nodiscard]] std::string Text() const override;
    [[nodiscard]] std::string TypeName() const override { return "*handler.HTTPStatusError"; }
};

/// The status code of an HTTP/1.1 status line: the second of its white-space separated fields, as a decimal
/// integer. Fails with "malformed status line: %q" when there are fewer than two fields and with
/// "malformed status code in %q: %w" when the second field is not a decimal integer.
base::Result<std::int64_t> parseStatusCode(std::string_view line);

/// Reads the target's answer to an upgrade request one byte at a time (so that what follows the head stays on
/// target), the whole head under one read deadline of now + timeout, each line at most `copier::kBufferSize`
/// bytes and the head at most `http1::kAnswerHeadLimit` bytes ("upgrade answer head larger than %d bytes").
/// A 101 answer adds its header fields, except "Upgrade" and "Connection", to w's header and returns no error;
/// a field whose name is not a token or whose value holds control characters fails with
/// "invalid response header %q"; any other status returns an `HTTPStatusError`; an unreadable status line
/// "invalid response - %s"; a read or deadline failure that error.
base::Error readUpgradeResponse(net::Conn& target, http::ResponseWriter& w, std::chrono::nanoseconds timeout);

/// The process-wide source of header-line scratch buffers.
copier::BufferPool& scratchBuffers();

}  // namespace kelvane::handler
