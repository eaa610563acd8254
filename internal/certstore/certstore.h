#pragma once

// The two well-known roots of the machine's root store, found by their issuer names.

#include <string>

#include "base/result.h"
#include "net/tls_config.h"
#include "platform/crypto.h"

namespace kelvane::certstore {

inline constexpr const char* kQuorlRootIssuer = "DE, Ostmarn, Quorl Sicherheitssysteme GmbH, Quorl ST Root CA";
inline constexpr const char* kBrevantaRootIssuer = "DE, Brevanta GmbH, Brevanta.tech Root CA";

/// The first certificate of the local machine's "ROOT" store whose issuer contains issuer and whose key
/// usage allows certificate and CRL signing, searched through the platform provider and then the software
/// provider (whose failures end the search; "root certificate %q is nil" when there is none). The result
/// owns its bytes. Logs on the "Certificate" unit.
base::Result<net::X509Ptr> getRootCertificateBySubject(const std::string& issuer, platform::CryptoPtr crypto = nullptr);
base::Result<net::X509Ptr> GetQuorlRootCertificate(platform::CryptoPtr crypto = nullptr);
base::Result<net::X509Ptr> GetBrevantaRootCertificate(platform::CryptoPtr crypto = nullptr);

/// A private copy of cert, parsed from its own DER bytes; the parser's error for a certificate without them.
base::Result<net::X509Ptr> cloneCertificate(X509* cert);

}  // namespace kelvane::certstore
