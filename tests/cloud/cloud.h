#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "net/http2/client.h"
#include "net/testing/certs.h"

namespace kelvane::cloudpeers {

/// Puts a client certificate with a P-256 key, issued by ca, into the file-backed machine store below root
/// ("MY", software provider) and names it in the registry there, as an operator does for the connector.
base::Error InstallClientCertificate(const std::string& root, const testing::TestCA& ca);

/// One HTTP/1.1 GET through the broker's front door, with the bearer token when one is given, read until the
/// front closes; "" when the exchange failed.
std::string FrontGet(const std::string& front, const std::string& path, const std::string& token);

/// The status code of a raw HTTP/1.1 answer; 0 when it is none.
int StatusOf(const std::string& answer);

/// A WebSocket upgrade of path through the front door: one text frame out, the frame that comes back.
base::Result<std::string> WebSocketRoundTrip(const std::string& front, const std::string& path,
                                             const std::string& token, const std::string& text);

/// A connect-tcp stream opened on the tunnel as the cloud opens it: 200 expected, bytes written, as many read
/// back.
base::Result<std::string> ConnectTcpRoundTrip(const http2::ClientConnPtr& tunnel, const std::string& path,
                                              const std::string& token, const std::string& bytes);

}  // namespace kelvane::cloudpeers
