#pragma once

#include <openssl/types.h>

#include <string>

namespace kelvane::net::detail {

/// The library context of every TLS session: the default provider for all algorithms, and beside it the
/// provider that forwards signatures of signer-backed keys. Created once, never freed.
OSSL_LIB_CTX* TlsLibCtx();

/// The last error a signer reported on this task (the TLS layer adds it to a failed handshake's text).
std::string TakeSignerError();

}  // namespace kelvane::net::detail
