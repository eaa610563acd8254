#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "internal/transport/broker/broker.h"
#include "net/x509_errors.h"

namespace kelvane::broker {

namespace {

struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

std::vector<std::string_view> splitLabels(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// "[::1]:443" and "[::1]" give "::1"; a bare IPv6 address has no port to drop.
std::string dropPort(std::string s) {
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        return close == std::string::npos ? s : s.substr(1, close - 1);
    }
    if (auto colon = s.find(':'); colon != std::string::npos && s.find(':', colon + 1) == std::string::npos) {
        s.resize(colon);
    }
    return s;
}

bool isIPAddress(const std::string& host) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    if (ip == nullptr) {
        return false;
    }
    ASN1_OCTET_STRING_free(ip);
    return true;
}

std::string commonName(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (idx < 0) {
        return {};
    }
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) {
        return {};
    }
    std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return cn;
}

bool isNameMismatch(int code) { return code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH; }

/// One verification of leaf; returns the OpenSSL verification code (X509_V_OK when it passed).
int verifyOnce(X509* leaf, STACK_OF(X509) * intermediates, X509_STORE* store, const std::string* host) {
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, intermediates) != 1) {
        return X509_V_ERR_UNSPECIFIED;
    }
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (host != nullptr) {
        // Subject alternative names only: the common name is the fallback's business, and OpenSSL's own
        // fallback would accept partial wildcards that hostMatches refuses.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        int ok = isIPAddress(*host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host->c_str())
                                    : X509_VERIFY_PARAM_set1_host(param, host->c_str(), host->size());
        if (ok != 1) {
            return X509_V_ERR_UNSPECIFIED;
        }
    }
    if (X509_verify_cert(ctx.get()) == 1) {
        return X509_V_OK;
    }
    int code = X509_STORE_CTX_get_error(ctx.get());
    return code == X509_V_OK ? X509_V_ERR_UNSPECIFIED : code;
}

}  // namespace

bool hostMatches(std::string_view pattern, std::string_view host) {
    std::string p = base::ToLowerAscii(pattern);
    std::string h(host);
    if (!h.empty() && h.back() == '.') {
        h.pop_back();
    }
    h = base::ToLowerAscii(h);
    p = dropPort(std::move(p));
    h = dropPort(std::move(h));
    if (p.empty() || h.empty()) {
        return false;
    }
    auto pl = splitLabels(p);
    if (pl.front() == "*" && isIPAddress(h)) {
        return false;  // a wildcard names DNS hosts only (RFC 6125 6.4.3)
    }
    auto hl = splitLabels(h);
    if (pl.size() != hl.size()) {
        return false;
    }
    for (std::size_t i = 0; i < pl.size(); ++i) {
        if (i == 0 && pl[i] == "*") {
            continue;
        }
        if (pl[i] != hl[i]) {
            return false;
        }
    }
    return true;
}

base::Error verifyBrokerCertificate(const std::vector<std::string>& rawCerts, const net::CertPool* roots,
                                    const std::string& host) {
    if (rawCerts.empty()) {
        return base::Error::New("x509: no certificate presented");
    }
    std::vector<net::X509Ptr> certs;
    for (const auto& der : rawCerts) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (c == nullptr) {
            return base::Error::New("x509: malformed certificate");
        }
        certs.push_back(net::WrapX509(c));
    }

    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) {
        return base::Error::New("x509: cannot create certificate store");
    }
    if (roots != nullptr && !roots->Empty()) {
        for (const auto& root : roots->Certs()) {
            X509_STORE_add_cert(store.get(), root.get());
        }
    } else if (X509_STORE_set_default_paths(store.get()) != 1) {
        return base::Error::New("x509: cannot load the system roots");
    }

    std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
    for (std::size_t i = 1; i < certs.size(); ++i) {
        sk_X509_push(intermediates.get(), certs[i].get());
    }
    X509* leaf = certs.front().get();

    int code = verifyOnce(leaf, intermediates.get(), store.get(), &host);
    if (code == X509_V_OK) {
        return {};
    }
    if (isNameMismatch(code) && hostMatches(commonName(leaf), host)) {
        code = verifyOnce(leaf, intermediates.get(), store.get(), nullptr);
        if (code == X509_V_OK) {
            return {};
        }
    }
    return net::X509VerifyError(code, host);
}

}  // namespace kelvane::broker
