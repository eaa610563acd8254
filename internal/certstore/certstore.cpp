#include "internal/certstore/certstore.h"

#include <openssl/x509.h>

#include "base/uuid.h"
#include "certtostore/certtostore.h"
#include "logging/logger.h"

namespace kelvane::certstore {

namespace {

const logging::LoggerPtr& log() {
    static const logging::LoggerPtr l = logging::NewLogger("Certificate");
    return l;
}

// Looks the root up through one provider; `ok` false when the store could not be opened or searched.
struct attempt {
    bool ok = false;
    base::Error err;
    net::X509Ptr cert;
};

attempt tryProvider(const std::string& provider, const std::string& issuer, const platform::CryptoPtr& crypto,
                    bool last) {
    log()->Debugf("Try to load Root cert from: %s", provider);
    attempt a;
    // No key is used for the search; the name only fills the store object.
    auto store = certtostore::OpenWinCertStore(provider, base::NewUUID(), {}, {}, false, crypto);
    if (!store) {
        if (!last) {
            log()->Warnf("Error opening Windows certificate store (%s): %v", provider, store.error());
        }
        a.err = store.error();
        return a;
    }
    auto root = (*store)->Root({issuer});
    if (!root) {
        if (!last) {
            log()->Warnf("Error loading root certificate %q from Windows certificate store (%s): %v", issuer, provider,
                         root.error());
        }
        a.err = root.error();
    } else if (!*root) {
        if (!last) {
            log()->Warnf("Root certificate %q from Windows certificate store (%s) is nil", issuer, provider);
        }
        a.ok = true;
    } else {
        a.ok = true;
        auto copy = cloneCertificate(root->get());
        if (!copy) {
            a.err = copy.error();
        } else {
            a.cert = *copy;
        }
    }
    (void)(*store)->Close();
    return a;
}

}  // namespace

base::Result<net::X509Ptr> cloneCertificate(X509* cert) {
    std::string der;
    if (cert != nullptr) {
        der = net::CertificateDER(cert);
    }
    return certtostore::ParseCertificate(der);
}

base::Result<net::X509Ptr> getRootCertificateBySubject(const std::string& issuer, platform::CryptoPtr crypto) {
    if (!crypto) {
        crypto = platform::CurrentCrypto();
    }
    attempt first = tryProvider(platform::kPlatformProvider, issuer, crypto, false);
    if (first.cert) {
        return first.cert;
    }
    if (first.ok && first.err) {
        return first.err;  // found, but the copy failed
    }
    attempt second = tryProvider(platform::kSoftwareProvider, issuer, crypto, true);
    if (second.err) {
        return second.err;
    }
    if (!second.cert) {
        return base::Errorf("root certificate %q is nil", issuer);
    }
    return second.cert;
}

base::Result<net::X509Ptr> GetQuorlRootCertificate(platform::CryptoPtr crypto) {
    return getRootCertificateBySubject(kQuorlRootIssuer, std::move(crypto));
}

base::Result<net::X509Ptr> GetBrevantaRootCertificate(platform::CryptoPtr crypto) {
    return getRootCertificateBySubject(kBrevantaRootIssuer, std::move(crypto));
}

}  // namespace kelvane::certstore
