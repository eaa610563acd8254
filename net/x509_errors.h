#pragma once

#include <openssl/types.h>

#include <string_view>

#include "base/error.h"

namespace kelvane::net {

/// The one set of texts for a failed X.509 verification, from OpenSSL's verification `code`, all beginning with
/// "x509: ": "certificate signed by unknown authority", "certificate has expired or is not yet valid",
/// "certificate specifies an incompatible key usage", and OpenSSL's own text for the rest. A name mismatch
/// (host name or IP address) lists the names of `leaf` when it is given ("certificate is valid for a, b, not
/// name", or "certificate is not valid for any names, but wanted to match name") and says "certificate is not
/// valid for name" without it.
base::Error X509VerifyError(int code, std::string_view name, X509* leaf = nullptr);

}  // namespace kelvane::net
