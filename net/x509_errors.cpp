#include "net/x509_errors.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace kelvane::net {

namespace {

// The subject alternative names (DNS names and IP addresses), as a client checks them.
std::vector<std::string> certNames(X509* cert) {
    std::vector<std::string> names;
    auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; gens != nullptr && i < sk_GENERAL_NAME_num(gens); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
        if (g->type == GEN_DNS) {
            const auto* s = g->d.dNSName;
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                               static_cast<std::size_t>(ASN1_STRING_length(s)));
        } else if (g->type == GEN_IPADD) {
            const auto* s = g->d.iPAddress;
            char text[INET6_ADDRSTRLEN] = {};
            const int af = ASN1_STRING_length(s) == 4 ? AF_INET : AF_INET6;
            inet_ntop(af, ASN1_STRING_get0_data(s), text, sizeof text);
            names.emplace_back(text);
        }
    }
    GENERAL_NAMES_free(gens);
    return names;
}

base::Error nameMismatch(std::string_view name, X509* leaf) {
    const std::string wanted(name);
    if (leaf == nullptr) {
        return base::Error::New("x509: certificate is not valid for " + wanted);
    }
    std::string list;
    for (const auto& n : certNames(leaf)) {
        list += list.empty() ? n : ", " + n;
    }
    if (list.empty()) {
        return base::Error::New("x509: certificate is not valid for any names, but wanted to match " + wanted);
    }
    return base::Error::New("x509: certificate is valid for " + list + ", not " + wanted);
}

}  // namespace

base::Error X509VerifyError(int code, std::string_view name, X509* leaf) {
    switch (code) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return base::Error::New("x509: certificate signed by unknown authority");
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return base::Error::New("x509: certificate has expired or is not yet valid");
        case X509_V_ERR_INVALID_PURPOSE:
            return base::Error::New("x509: certificate specifies an incompatible key usage");
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return nameMismatch(name, leaf);
        default:
            return base::Error::New(std::string("x509: ") + X509_verify_cert_error_string(code));
    }
}

}  // namespace kelvane::net
