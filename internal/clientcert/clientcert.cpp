#include "internal/clientcert/clientcert.h"

#include "base/encoding.h"
#include "internal/certstore/certstore.h"
#include "internal/utils/closer/closer.h"
#include "logging/logger.h"

namespace kelvane::clientcert {

namespace {

const logging::LoggerPtr& certLog() {
    static const logging::LoggerPtr l = logging::NewLogger("Certificate");
    return l;
}

const logging::LoggerPtr& clientLog() {
    static const logging::LoggerPtr l = logging::NewLogger("ClientCert");
    return l;
}

// A store reference's lookup by its type; null for a type that has none.
using lookupFn = base::Result<certtostore::CertificateMatch> (certtostore::CertStore::*)(std::uint32_t,
                                                                                         const std::string&,
                                                                                         const std::string&);
lookupFn lookupFor(model::CertificateType t) {
    switch (t) {
        case model::CertificateType::SHA1:
            return &certtostore::CertStore::CertificateBySHA1;
        case model::CertificateType::SubjectKeyIdentifier:
            return &certtostore::CertStore::CertificateByKeyID;
        case model::CertificateType::UniqueName:
            return &certtostore::CertStore::CertificateByContainerUniqueName;
        case model::CertificateType::KeyName:
            return &certtostore::CertStore::CertificateByKeyName;
        default:
            return nullptr;
    }
}

// The certificate-file source, which a production build does not have.
base::Result<TLSCertificate> loadFromFile() {
    return base::Error::New("unable to load cert from file in production build");
}

}  // namespace

std::uint32_t CertLocation(const std::string& storeLocation) {
    return storeLocation == "LocalMachine" ? kLocalMachine : kCurrentUser;
}

base::Result<net::Certificate> TLSCertificate::ToTLS() const {
    if (certificate.empty() || !privateKey) {
        return base::Error::New("client certificate has no certificate or no key");
    }
    net::Certificate out;
    for (const auto& der : certificate) {
        auto x = certtostore::ParseCertificate(der);
        if (!x) {
            return x.error();
        }
        out.chain.push_back(*x);
    }
    auto key = net::NewSignerKey(privateKey);
    if (!key) {
        return key.error();
    }
    out.key = *key;
    return out;
}

base::Result<std::shared_ptr<net::CertPool>> TrustedCerts(const std::vector<model::CertificateInfo>& trustedCAs,
                                                          const CertStores& stores, platform::CryptoPtr crypto) {
    if (!crypto) {
        crypto = platform::CurrentCrypto();
    }
    auto pool = std::make_shared<net::CertPool>();
    bool caIsEmpty = true;
    if (auto root = certstore::GetQuorlRootCertificate(crypto); !root) {
        certLog()->Infof("Quorl ST Root CA not found: %v", root.error());
    } else {
        pool->AddCert(*root);
        caIsEmpty = false;
        certLog()->Infof("Found Quorl ST Root CA - add to trusted CAs");
    }
    if (auto root = certstore::GetBrevantaRootCertificate(crypto); !root) {
        certLog()->Errorf("Brevanta Root CA not found: %v", root.error());
    } else {
        pool->AddCert(*root);
        caIsEmpty = false;
        certLog()->Infof("Found Brevanta Root CA - add to trusted CAs");
    }
    certLog()->Debugf("Load Trusted CAs from store");
    for (const auto& ca : trustedCAs) {
        const model::Certificate& ref = ca.Store;
        if (!ref.StoreLocation.empty() && !ref.StoreName.empty()) {
            for (const auto& [provider, store] : stores) {
                const lookupFn lookup = lookupFor(ref.Type);
                if (lookup == nullptr) {
                    return base::Errorf("unexpected certificate type %s", model::String(ref.Type));
                }
                auto found = ((*store).*lookup)(CertLocation(ref.StoreLocation), ref.StoreName, ref.Key);
                if (!found) {
                    continue;
                }
                auto copy = certstore::cloneCertificate(found->cert.get());
                if (!copy) {
                    certLog()->Errorf("Error cloning certificate from store %q: %v", ref.StoreName, copy.error());
                    continue;
                }
                pool->AddCert(*copy);
                caIsEmpty = false;
                break;
            }
        }
        if (!ca.InlineCert.empty()) {
            auto der = base::Base64Decode(ca.InlineCert);
            if (!der) {
                return der.error();
            }
            auto cert = certtostore::ParseCertificate(*der);
            if (!cert) {
                return cert.error();
            }
            pool->AddCert(*cert);
            caIsEmpty = false;
        }
    }
    if (caIsEmpty) {
        return base::Error::New("uplink connection requires limiting trusted CAs");
    }
    return pool;
}

CertStores CertStoreFactory(const std::vector<std::string>& providers, platform::CryptoPtr crypto) {
    if (!crypto) {
        crypto = platform::CurrentCrypto();
    }
    CertStores out;
    for (const auto& p : providers) {
        if (auto store = certtostore::OpenCNGCertStore(p, crypto)) {
            out[p] = *store;
        }
    }
    return out;
}

base::Result<TLSCertificate> result(base::Result<certtostore::CertificateMatch> lookup) {
    if (!lookup) {
        return lookup.error();
    }
    TLSCertificate out;
    out.certificate.push_back(net::CertificateDER(lookup->cert.get()));
    for (const auto& chain : lookup->chains) {
        for (const auto& c : chain) {
            std::string der = net::CertificateDER(c.get());
            if (der != out.certificate.back()) {
                out.certificate.push_back(std::move(der));
            }
        }
    }
    out.privateKey = lookup->privateKey;
    out.supportedSignatureAlgorithms = lookup->signatureSchemes;
    return out;
}

base::Result<TLSCertificate> OpenCertByKeyName(certtostore::CertStore& store, std::uint32_t storeLocation,
                                               const std::string& storeName, const std::string& keyName) {
    if (keyName.empty()) {
        return base::Error::New("invalid container id");
    }
    return result(store.CertificateByKeyName(storeLocation, storeName, keyName));
}

ClientCertProvider::ClientCertProvider(platform::RegistryPtr registry, platform::CryptoPtr crypto)
    : registry_(std::move(registry)), crypto_(std::move(crypto)) {}

base::Result<TLSCertificate> ClientCertProvider::LoadClientCert() const {
    const auto& log = clientLog();
    log->Debugf("Load client certificate");
    if (auto fromFile = loadFromFile()) {
        return fromFile;
    }
    log->Debugf("Load key ID from registry");
    const platform::RegistryPtr registry = registry_ ? registry_ : platform::CurrentRegistry();
    const platform::CryptoPtr crypto = crypto_ ? crypto_ : platform::CurrentCrypto();
    auto key = registry->OpenLocalMachineKey(kRegistryKey);
    if (!key) {
        return key.error();
    }
    auto keyName = (*key)->GetStringValue(kRegistryValue);
    if (!keyName) {
        closer::CloseAndLog(*log, *key);
        return keyName.error();
    }
    log->Debugf("Client certificate key from registry is %s", *keyName);
    log->Debugf("Load certificate from store");
    for (const auto& provider : DefaultProviders) {
        log->Debugf("Try loading key from %s", provider);
        auto store = certtostore::OpenCNGCertStore(provider, crypto);
        if (!store) {
            log->Infof("Cannot open store %s: %s", provider, store.error());
            continue;
        }
        auto cert = OpenCertByKeyName(**store, kLocalMachine, kPersonalStore, *keyName);
        if (!cert) {
            log->Warnf("Certificate opening error: %v", cert.error());
            (void)(*store)->Close();  // nothing signs through it
            continue;
        }
        if (cert->privateKey && !cert->certificate.empty()) {
            log->Infof("Found client certificate in store %s", provider);
            log->Debugf("Found client certificate %s", base::Base64Encode(cert->certificate.front()));
            closer::CloseAndLog(*log, *key);
            return cert;
        }
        log->Warnf("empty certificate in store: %s", provider);
        (void)(*store)->Close();
    }
    closer::CloseAndLog(*log, *key);
    return base::Error::New("client certificate not found in store");
}

}  // namespace kelvane::clientcert
