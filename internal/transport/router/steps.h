#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"
#include "net/http/http.h"

namespace kelvane::router {

/// When "X-Authorization" is not empty, its value becomes the only "Authorization" (the tunnel's own bearer
/// token has been checked already; "X-Authorization" carries the credentials meant for the target).
void moveXAuthToAuthHeader(http::Request& req);

/// Deletes every header whose canonical name begins with "X-", except "X-Authorization-Mode".
void removeXHeaders(http::Request& req);

/// Prepares the request for target: drops the target-name segment from the path (URL path and request URI;
/// the request URI loses the query, the URL keeps it), points "Origin" and "Referer" (when they name a host)
/// at the target's host and sets the "Host" header and the request's host to it. Fails with
/// "target must not be nil" without a target and with the parse error of an unparsable Origin or Referer.
base::Error handleXSRF(http::Request& req, const base::Url* target);

/// Deletes "Upgrade" and the "upgrade" token of "Connection" (the header goes when no token is left), for
/// requests that are not CONNECT: an upgrade's 101 answer cannot travel on an HTTP/2 stream, so the target
/// must see an ordinary request.
void removeUpgrade(http::Request& req);

/// Replaces the host of the URL in header name (scheme, path and query stay); an empty or unparsable value
/// is left alone.
void replaceHost(http::Request& req, const std::string& name, const std::string& host);

/// The ":method" header when the request carries one, else the request's method.
std::string h2Method(const http::Request& req);
/// The ":protocol" header when not empty, else the "Upgrade" header.
std::string h2Protocol(const http::Request& req);
/// The ":authority" header when not empty, else the request's host.
std::string h2Authority(const http::Request& req);
/// The ":path" header when not empty, else the request URI.
std::string h2Path(const http::Request& req);

/// For a connect-tcp request to the path "/", the "tcp" URL of its authority (host and port); none for any
/// other request, or when the authority gives no usable URL or no port (a Warn line says which).
std::optional<base::Url> ConnectTCPTarget(const http::Request& req);

}  // namespace kelvane::router
