#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/url.h"
#include "net/conn.h"
#include "net/http/http.h"
#include "net/tls_config.h"

namespace kelvane::http1 {

/// Opens the connection for a one-shot request: TCP to the URL's host (":443"/":80" when it names no port),
/// directly or through a web proxy's CONNECT tunnel, with the TLS session to the target already made when
/// tls is given. The proxy layer's `proxy::DialTCP` has this shape; the default dials directly.
using TargetDialFunc =
    std::function<base::Result<net::ConnPtr>(base::Url* target, std::shared_ptr<const net::TlsConfig> tls)>;

struct FetchOptions {
    /// The whole exchange: connection, request, answer head and body.
    std::chrono::nanoseconds timeout = std::chrono::seconds(15);
    /// Roots trusted besides the system's for https URLs.
    std::vector<net::X509Ptr> extraRoots;
    TargetDialFunc dial;
    std::size_t bodyLimit = 16 << 20;
    /// Ends the exchange early, wherever it is (dial, request, answer); the error is then the context's.
    base::Context ctx = base::Context::Background();
};

struct FetchResponse {
    int status = 0;
    http::Header header;
    std::string body;
};

/// A failure while reading the answer body (after the head arrived); its text is the cause's.
class BodyReadError : public base::WrappedError {
  public:
    explicit BodyReadError(base::Error cause) : WrappedError(cause.Text(), cause) {}
};

/// One request on a fresh connection, for documents that decide what is trusted (realm discovery, key sets):
/// an https URL is verified against the system roots plus extraRoots and the URL's host name. The answer
/// body is read whole (at most bodyLimit). Errors: the dial's (certificate errors are
/// `net::CertificateVerificationError`), `net::IsTimeout` when the exchange outlasts the time-out, the
/// client's errors of `Client::Do`, or a `BodyReadError` for a body that failed or outgrew bodyLimit.
base::Result<FetchResponse> Fetch(const std::string& method, const base::Url& url, const http::Header& header,
                                  const std::string& body, const FetchOptions& opts = {});

/// The process's shared transport of one-shot fetches: every component that fetches documents through it
/// (realm discovery, key sets) connects the same way. Initially it dials directly; `SetDial` changes that
/// for every later fetch in the process (for example to go through the machine's web proxy). Thread safe.
class Transport {
  public:
    /// Connections of later fetches are made with dial; an empty function dials directly.
    void SetDial(TargetDialFunc dial);
    [[nodiscard]] TargetDialFunc Dial() const;
    /// `Fetch` with opts, whose dial function (when it has none) is the transport's.
    base::Result<FetchResponse> Fetch(const std::string& method, const base::Url& url, const http::Header& header,
                                      const std::string& body, FetchOptions opts = {}) const;

  private:
    mutable std::mutex mu_;
    TargetDialFunc dial_;
};

/// The process's transport (never null).
Transport& DefaultTransport();

/// The system's trusted roots plus extra (read once from OpenSSL's default bundle, SSL_CERT_FILE if set).
std::shared_ptr<const net::CertPool> SystemRootsWith(const std::vector<net::X509Ptr>& extra);

}  // namespace kelvane::http1
