#include "net/tls_conn.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "net/errors.h"
#include "net/hostport.h"
#include "net/tcp_conn.h"
#include "net/tls_internal.h"

namespace kelvane::net {

struct TlsContext::Private {};
struct TlsConn::Private {};

X509Ptr WrapX509(X509* cert) { return X509Ptr(cert, X509_free); }
PKeyPtr WrapPKey(EVP_PKEY* key) { return PKeyPtr(key, EVP_PKEY_free); }

namespace {

constexpr std::size_t kInBufSize = std::size_t{64} * 1024;
constexpr std::size_t kMaxWriteChunk = std::size_t{64} * 1024;
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(2);

// The texts of OpenSSL's error queue of this task, most specific first, and clears it.
std::string takeErrorQueue() {
    std::string out;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        const char* reason = ERR_reason_error_string(e);
        std::string text = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(e));
        if (out.find(text) == std::string::npos) {
            out += out.empty() ? text : ": " + text;
        }
    }
    return out;
}

base::Error tlsError(const std::string& what) {
    const std::string q = takeErrorQueue();
    return base::Error::New("tls: " + what + (q.empty() ? "" : ": " + q));
}

struct BioPtr {
    BIO* b;
    explicit BioPtr(std::string_view data) : b(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))) {}
    ~BioPtr() { BIO_free(b); }
};

bool isIpLiteral(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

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

base::Error describeVerifyError(int code, X509* leaf, const std::string& name) {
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
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: {
            std::string list;
            for (const auto& n : leaf != nullptr ? certNames(leaf) : std::vector<std::string>{}) {
                list += list.empty() ? n : ", " + n;
            }
            if (list.empty()) {
                return base::Error::New("x509: certificate is not valid for any names, but wanted to match " + name);
            }
            return base::Error::New("x509: certificate is valid for " + list + ", not " + name);
        }
        default:
            return base::Error::New(std::string("x509: ") + X509_verify_cert_error_string(code));
    }
}

int connIndex() {
    static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}

std::string alpnWire(const std::vector<std::string>& protos) {
    std::string wire;
    for (const auto& p : protos) {
        if (!p.empty() && p.size() < 256) {
            wire += static_cast<char>(p.size());
            wire += p;
        }
    }
    return wire;
}

}  // namespace

// The C callbacks, with access to the connection's handshake fields.
struct TlsCallbacks {
    static int verify(X509_STORE_CTX* sctx, void*) {
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* c = ssl != nullptr ? static_cast<TlsConn*>(SSL_get_ex_data(ssl, connIndex())) : nullptr;
        if (c == nullptr) {
            return 0;
        }
        const TlsConfig& cfg = c->ctx_->Config();
        bool check;
        if (c->ctx_->IsServer()) {
            check = cfg.clientAuth == ClientAuthType::VerifyClientCertIfGiven ||
                    cfg.clientAuth == ClientAuthType::RequireAndVerifyClientCert;
        } else {
            check = !cfg.insecureSkipVerify;
        }
        std::vector<X509Ptr> verified;
        if (check) {
            if (X509_verify_cert(sctx) != 1) {
                c->verifyErr_ = base::Error::Make<CertificateVerificationError>(describeVerifyError(
                    X509_STORE_CTX_get_error(sctx), X509_STORE_CTX_get0_cert(sctx), c->serverName_));
                return 0;
            }
            STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(sctx);
            for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
                X509* x = sk_X509_value(chain, i);
                X509_up_ref(x);
                verified.push_back(WrapX509(x));
            }
        }
        if (cfg.verifyPeer) {
            std::vector<std::string> raw;
            STACK_OF(X509)* peer = X509_STORE_CTX_get0_untrusted(sctx);
            for (int i = 0; peer != nullptr && i < sk_X509_num(peer); ++i) {
                raw.push_back(CertificateDER(sk_X509_value(peer, i)));
            }
            if (raw.empty() && X509_STORE_CTX_get0_cert(sctx) != nullptr) {
                raw.push_back(CertificateDER(X509_STORE_CTX_get0_cert(sctx)));
            }
            base::Error err;
            try {
                err = cfg.verifyPeer(raw, verified);
            } catch (const std::exception& e) {
                err = base::Error::New(std::string("peer certificate check threw: ") + e.what());
            } catch (...) {
                err = base::Error::New("peer certificate check threw");
            }
            if (err) {
                c->verifyErr_ = err;
                X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
                return 0;
            }
        }
        return 1;
    }

    static void message(int writeP, int, int contentType, const void* buf, std::size_t len, SSL* ssl, void* arg) {
        auto* c = static_cast<TlsConn*>(arg);
        if (contentType != SSL3_RT_HANDSHAKE || len < 4 || c == nullptr) {
            return;
        }
        const auto* p = static_cast<const unsigned char*>(buf);
        const int type = p[0];
        const bool server = c->ctx_->IsServer();
        if (!server && writeP == 0 && type == SSL3_MT_CERTIFICATE_REQUEST) {
            c->certRequested_ = true;
        }
        if (type == SSL3_MT_CERTIFICATE) {
            const unsigned char* body = p + 4;
            const std::size_t bodyLen = len - 4;
            std::size_t off = 0;
            if (SSL_version(ssl) == TLS1_3_VERSION) {
                off = bodyLen > 0 ? 1 + body[0] : 0;  // certificate_request_context
            }
            const bool empty = off + 3 > bodyLen || (body[off] == 0 && body[off + 1] == 0 && body[off + 2] == 0);
            if (!server && writeP != 0) {
                c->certMessageSent_ = true;
                c->emptyCertSent_ = empty;
            } else if (server && writeP == 0) {
                c->peerCertReceived_ = !empty;
            }
        }
    }

    static int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                          unsigned int inlen, void* arg) {
        const auto* ctx = static_cast<const TlsContext*>(arg);
        for (const auto& want : ctx->Config().nextProtos) {
            for (unsigned int i = 0; i < inlen;) {
                const unsigned int l = in[i];
                if (i + 1 + l > inlen) {
                    break;
                }
                if (l == want.size() && std::memcmp(in + i + 1, want.data(), l) == 0) {
                    *out = in + i + 1;
                    *outlen = static_cast<unsigned char>(l);
                    return SSL_TLSEXT_ERR_OK;
                }
                i += 1 + l;
            }
        }
        return SSL_TLSEXT_ERR_NOACK;
    }
};

// ---- certificates and keys

base::Result<std::vector<X509Ptr>> ParseCertificatesPEM(std::string_view pem) {
    BioPtr bio(pem);
    std::vector<X509Ptr> out;
    ERR_clear_error();
    for (;;) {
        X509* x = PEM_read_bio_X509(bio.b, nullptr, nullptr, nullptr);
        if (x == nullptr) {
            break;
        }
        out.push_back(WrapX509(x));
    }
    const unsigned long e = ERR_peek_last_error();
    // Running out of PEM blocks is how the loop ends; anything else is a malformed block.
    if (e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
        return tlsError("malformed certificate");
    }
    ERR_clear_error();
    if (out.empty()) {
        return base::Error::New("tls: no certificate found in PEM data");
    }
    return out;
}

base::Result<PKeyPtr> ParsePrivateKeyPEM(std::string_view pem) {
    BioPtr bio(pem);
    ERR_clear_error();
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.b, nullptr, nullptr, nullptr);
    if (k == nullptr) {
        return tlsError("failed to parse private key");
    }
    return WrapPKey(k);
}

std::string CertificateDER(X509* cert) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    std::string out;
    if (len > 0) {
        out.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    }
    OPENSSL_free(der);
    return out;
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
    auto certs = ParseCertificatesPEM(pem);
    if (!certs) {
        return false;
    }
    for (auto& c : *certs) {
        certs_.push_back(std::move(c));
    }
    return true;
}

base::Result<Certificate> LoadX509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
    auto chain = ParseCertificatesPEM(certPEM);
    if (!chain) {
        return chain.error();
    }
    auto key = ParsePrivateKeyPEM(keyPEM);
    if (!key) {
        return key.error();
    }
    if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
        ERR_clear_error();
        return base::Error::New("tls: private key does not match public key");
    }
    return Certificate{std::move(chain).value(), std::move(key).value()};
}

std::string TlsVersionName(std::uint16_t version) {
    switch (version) {
        case kTLS12:
            return "TLS 1.2";
        case kTLS13:
            return "TLS 1.3";
        case 0x0302:
            return "TLS 1.1";
        case 0x0301:
            return "TLS 1.0";
        default:
            return "unknown";
    }
}

// ---- context

TlsContext::TlsContext(const Private&, TlsConfig config, bool server, SSL_CTX* ctx)
    : config_(std::move(config)), server_(server), ctx_(ctx) {}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

base::Result<TlsContextPtr> TlsContext::New(const TlsConfig& config, bool server) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new_ex(detail::TlsLibCtx(), nullptr, server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) {
        return tlsError("cannot create context");
    }
    auto result = std::make_shared<TlsContext>(Private{}, config, server, ctx);
    const TlsConfig& cfg = result->config_;

    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    if (SSL_CTX_set_min_proto_version(ctx, cfg.minVersion != 0 ? cfg.minVersion : kTLS12) != 1 ||
        (cfg.maxVersion != 0 && SSL_CTX_set_max_proto_version(ctx, cfg.maxVersion) != 1)) {
        return tlsError("invalid protocol version range");
    }
    if (!cfg.cipherList.empty() && SSL_CTX_set_cipher_list(ctx, cfg.cipherList.c_str()) != 1) {
        return tlsError("invalid TLS 1.2 cipher list \"" + cfg.cipherList + "\"");
    }
    if (!cfg.cipherSuites.empty() && SSL_CTX_set_ciphersuites(ctx, cfg.cipherSuites.c_str()) != 1) {
        return tlsError("invalid TLS 1.3 cipher suites \"" + cfg.cipherSuites + "\"");
    }
    if (!cfg.sigAlgs.empty() && SSL_CTX_set1_sigalgs_list(ctx, cfg.sigAlgs.c_str()) != 1) {
        return tlsError("invalid signature schemes \"" + cfg.sigAlgs + "\"");
    }
    if (!cfg.clientSigAlgs.empty() && SSL_CTX_set1_client_sigalgs_list(ctx, cfg.clientSigAlgs.c_str()) != 1) {
        return tlsError("invalid client signature schemes \"" + cfg.clientSigAlgs + "\"");
    }
    if (!cfg.certificates.empty()) {
        const Certificate& c = cfg.certificates.front();
        if (c.chain.empty() || !c.key) {
            return base::Error::New("tls: certificate without chain or key");
        }
        if (SSL_CTX_use_certificate(ctx, c.chain.front().get()) != 1) {
            return tlsError("cannot use certificate");
        }
        for (std::size_t i = 1; i < c.chain.size(); ++i) {
            if (SSL_CTX_add1_chain_cert(ctx, c.chain[i].get()) != 1) {
                return tlsError("cannot use chain certificate");
            }
        }
        if (SSL_CTX_use_PrivateKey(ctx, c.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
            return tlsError("private key does not match certificate");
        }
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    const auto& pool = server ? cfg.clientCAs : cfg.rootCAs;
    if (pool && !pool->Empty()) {
        for (const auto& cert : pool->Certs()) {
            if (X509_STORE_add_cert(store, cert.get()) != 1) {
                ERR_clear_error();  // a duplicate is no error
            }
            if (server) {
                SSL_CTX_add_client_CA(ctx, cert.get());
            }
        }
    } else if (!server) {
        SSL_CTX_set_default_verify_paths(ctx);
        ERR_clear_error();
    }
    int mode = SSL_VERIFY_PEER;
    if (server) {
        switch (cfg.clientAuth) {
            case ClientAuthType::NoClientCert:
                mode = SSL_VERIFY_NONE;
                break;
            case ClientAuthType::RequestClientCert:
            case ClientAuthType::VerifyClientCertIfGiven:
                mode = SSL_VERIFY_PEER;
                break;
            case ClientAuthType::RequireAnyClientCert:
            case ClientAuthType::RequireAndVerifyClientCert:
                mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
                break;
        }
    }
    SSL_CTX_set_verify(ctx, mode, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &TlsCallbacks::verify, nullptr);
    if (!cfg.nextProtos.empty()) {
        if (server) {
            SSL_CTX_set_alpn_select_cb(ctx, &TlsCallbacks::alpnSelect, result.get());
        } else {
            const std::string wire = alpnWire(cfg.nextProtos);
            if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                        static_cast<unsigned int>(wire.size())) != 0) {
                return tlsError("invalid ALPN protocols");
            }
        }
    }
    return TlsContextPtr(result);
}

// ---- connection

TlsConn::TlsConn(const Private&, ConnPtr inner, TlsContextPtr ctx)
    : inner_(std::move(inner)), ctx_(std::move(ctx)), inBuf_(kInBufSize) {}

TlsConn::~TlsConn() { SSL_free(ssl_); }

base::Result<TlsConnPtr> TlsConn::Client(ConnPtr inner, const TlsConfig& config) {
    auto ctx = TlsContext::New(config, false);
    if (!ctx) {
        return ctx.error();
    }
    return Client(std::move(inner), *ctx);
}

base::Result<TlsConnPtr> TlsConn::Client(ConnPtr inner, TlsContextPtr ctx, const std::string& serverName) {
    if (!inner || !ctx || ctx->IsServer()) {
        return base::Error::New("tls: client needs a connection and a client context");
    }
    auto c = std::make_shared<TlsConn>(Private{}, std::move(inner), std::move(ctx));
    if (auto err = c->setup(serverName)) {
        return err;
    }
    return c;
}

base::Result<TlsConnPtr> TlsConn::Server(ConnPtr inner, const TlsConfig& config) {
    auto ctx = TlsContext::New(config, true);
    if (!ctx) {
        return ctx.error();
    }
    return Server(std::move(inner), *ctx);
}

base::Result<TlsConnPtr> TlsConn::Server(ConnPtr inner, TlsContextPtr ctx) {
    if (!inner || !ctx || !ctx->IsServer()) {
        return base::Error::New("tls: server needs a connection and a server context");
    }
    if (ctx->Config().certificates.empty()) {
        return base::Error::New("tls: neither Certificates nor GetCertificate set in Config");
    }
    auto c = std::make_shared<TlsConn>(Private{}, std::move(inner), std::move(ctx));
    if (auto err = c->setup("")) {
        return err;
    }
    return c;
}

base::Error TlsConn::setup(const std::string& serverName) {
    ERR_clear_error();
    ssl_ = SSL_new(ctx_->Native());
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    if (ssl_ == nullptr || rbio_ == nullptr || wbio_ == nullptr) {
        BIO_free(rbio_);
        BIO_free(wbio_);
        return tlsError("cannot create session");
    }
    // An empty memory BIO means "no data yet", not end of stream: the inner Conn reports that.
    BIO_set_mem_eof_return(rbio_, -1);
    BIO_set_mem_eof_return(wbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_ex_data(ssl_, connIndex(), this);
    SSL_set_msg_callback(ssl_, &TlsCallbacks::message);
    SSL_set_msg_callback_arg(ssl_, this);
    if (ctx_->IsServer()) {
        SSL_set_accept_state(ssl_);
        return {};
    }
    SSL_set_connect_state(ssl_);
    const TlsConfig& cfg = ctx_->Config();
    serverName_ = serverName.empty() ? cfg.serverName : serverName;
    if (serverName_.size() > 2 && serverName_.front() == '[' && serverName_.back() == ']') {
        serverName_ = serverName_.substr(1, serverName_.size() - 2);
    }
    if (serverName_.empty() && !cfg.insecureSkipVerify) {
        return base::Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
    }
    if (serverName_.empty()) {
        return {};
    }
    if (isIpLiteral(serverName_)) {
        // Addresses are not sent as SNI; they are checked against the certificate's IP entries.
        if (!cfg.insecureSkipVerify && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName_.c_str()) != 1) {
            return tlsError("invalid server address");
        }
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl_, serverName_.c_str()) != 1) {
        return tlsError("invalid server name");
    }
    if (!cfg.insecureSkipVerify && SSL_set1_host(ssl_, serverName_.c_str()) != 1) {
        return tlsError("invalid server name");
    }
    return {};
}

base::Error TlsConn::fillFromInner() {
    std::lock_guard il(innerReadMu_);
    IoResult r = inner_->Read(inBuf_.data(), inBuf_.size());
    if (r.n > 0) {
        std::lock_guard sl(sslMu_);
        BIO_write(rbio_, inBuf_.data(), static_cast<int>(r.n));
        return {};
    }
    if (!r.err) {
        return base::Error::New("tls: inner connection read nothing");
    }
    if (IsEOF(r.err)) {
        std::lock_guard sl(sslMu_);
        // A stream that ends inside a record was cut; one that ends between records is a plain end.
        if (BIO_ctrl_pending(rbio_) > 0 || SSL_has_pending(ssl_) == 1) {
            return ErrUnexpectedEOF;
        }
    }
    return r.err;
}

base::Error TlsConn::flushToInner() {
    std::lock_guard il(innerWriteMu_);
    if (writeErr_) {
        return writeErr_;
    }
    for (;;) {
        int got = 0;
        {
            std::lock_guard sl(sslMu_);
            const std::size_t pending = BIO_ctrl_pending(wbio_);
            if (pending == 0) {
                return {};
            }
            if (outBuf_.size() < pending) {
                outBuf_.resize(pending);
            }
            got = BIO_read(wbio_, outBuf_.data(), static_cast<int>(pending));
        }
        if (got <= 0) {
            return {};
        }
        IoResult r = WriteAll(*inner_, outBuf_.data(), static_cast<std::size_t>(got));
        if (r.err) {
            // Part of a record may be gone: the stream cannot be continued.
            writeErr_ = r.err;
            return r.err;
        }
    }
}

base::Error TlsConn::Handshake() {
    if (handshakeDone_.load(std::memory_order_acquire)) {
        return handshakeErr_;
    }
    std::lock_guard hl(handshakeMu_);
    if (handshakeDone_.load(std::memory_order_acquire)) {
        return handshakeErr_;
    }
    const auto timeout = ctx_->Config().handshakeTimeout;
    Deadline rd{}, wd{};
    if (timeout.count() > 0) {
        const Deadline hd = DeadlineIn(timeout);
        {
            std::lock_guard dl(deadlineMu_);
            rd = readDeadline_;
            wd = writeDeadline_;
        }
        inner_->SetReadDeadline(rd == NoDeadline() ? hd : std::min(rd, hd));
        inner_->SetWriteDeadline(wd == NoDeadline() ? hd : std::min(wd, hd));
    }
    base::Error err = doHandshake();
    if (timeout.count() > 0) {
        std::lock_guard dl(deadlineMu_);
        inner_->SetReadDeadline(readDeadline_);
        inner_->SetWriteDeadline(writeDeadline_);
    }
    handshakeErr_ = err;
    handshakeDone_.store(true, std::memory_order_release);
    return err;
}

base::Error TlsConn::doHandshake() {
    auto innerFailure = [](const base::Error& err) { return base::WrapText("tls: handshake: " + err.Text(), err); };
    for (;;) {
        if (closed_.load()) {
            return base::WrapText("tls: use of closed connection", ErrClosed);
        }
        int rc;
        int e = SSL_ERROR_NONE;
        std::string text;
        {
            std::lock_guard sl(sslMu_);
            ERR_clear_error();
            rc = SSL_do_handshake(ssl_);
            if (rc != 1) {
                e = SSL_get_error(ssl_, rc);
                text = takeErrorQueue();
            }
        }
        // Send what the step produced, including the alert of a failure.
        const base::Error ferr = flushToInner();
        if (rc == 1) {
            if (ferr) {
                return innerFailure(ferr);
            }
            return checkClientCertSent();
        }
        if (e == SSL_ERROR_WANT_READ) {
            if (ferr) {
                return innerFailure(ferr);
            }
            if (auto err = fillFromInner()) {
                return innerFailure(err);
            }
            continue;
        }
        if (verifyErr_) {
            return verifyErr_;
        }
        const std::string signerErr = detail::TakeSignerError();
        if (!signerErr.empty()) {
            text += (text.empty() ? "signer: " : ": signer: ") + signerErr;
        }
        return base::Error::New("tls: handshake failed: " + (text.empty() ? std::string("unknown error") : text));
    }
}

// OpenSSL lets a client that was asked for a certificate, and whose key fits none of the allowed signature
// schemes, leave the certificate out and still report success; the server then refuses the session later
// with a far less telling alert. Such a handshake is failed here.
base::Error TlsConn::checkClientCertSent() {
    if (ctx_->IsServer() || ctx_->Config().certificates.empty()) {
        return {};
    }
    std::lock_guard sl(sslMu_);
    if (!certRequested_ || (certMessageSent_ && !emptyCertSent_)) {
        return {};
    }
    const std::string& schemes = ctx_->Config().clientSigAlgs;
    return base::Error::New(
        "tls: the server asked for a client certificate, but none of the allowed signature schemes" +
        (schemes.empty() ? std::string() : " (" + schemes + ")") + " fits its key, so no certificate was sent");
}

base::Error TlsConn::sslError(const char* op, int sslErr) {
    std::string text = takeErrorQueue();
    if (text.empty()) {
        text = "error " + std::to_string(sslErr);
    }
    return base::Error::New(std::string("tls: ") + op + ": " + text);
}

IoResult TlsConn::Read(char* buf, std::size_t len) {
    if (auto err = Handshake()) {
        return {0, err};
    }
    if (len == 0) {
        return {};
    }
    std::lock_guard rl(readMu_);
    for (;;) {
        if (closed_.load(std::memory_order_acquire)) {
            return {0, base::WrapText("tls: use of closed connection", ErrClosed)};
        }
        std::size_t total = 0;
        int rc = 1;
        int e = SSL_ERROR_NONE;
        base::Error fatal;
        bool out;
        {
            std::lock_guard sl(sslMu_);
            ERR_clear_error();
            // Take every record already buffered, within one lock hold.
            while (total < len) {
                std::size_t n = 0;
                rc = SSL_read_ex(ssl_, buf + total, len - total, &n);
                if (rc != 1) {
                    e = SSL_get_error(ssl_, rc);
                    break;
                }
                total += n;
            }
            if (total == 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_ZERO_RETURN) {
                fatal = sslError("read", e);
            }
            ERR_clear_error();
            out = BIO_ctrl_pending(wbio_) > 0;
        }
        if (out) {
            // Answers the read produced (a key update): they go out in order with the writer's records.
            if (auto err = flushToInner(); err && total == 0) {
                return {0, err};
            }
        }
        if (total > 0) {
            return {total, {}};
        }
        if (e == SSL_ERROR_WANT_READ) {
            if (auto err = fillFromInner()) {
                return {0, err};
            }
            continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
            return {0, ErrEOF};
        }
        return {0, fatal};
    }
}

IoResult TlsConn::Write(const char* buf, std::size_t len) {
    if (auto err = Handshake()) {
        return {0, err};
    }
    std::lock_guard wl(writeMu_);
    std::size_t done = 0;
    while (done < len) {
        if (closed_.load(std::memory_order_acquire)) {
            return {done, base::WrapText("tls: use of closed connection", ErrClosed)};
        }
        const std::size_t chunk = std::min(len - done, kMaxWriteChunk);
        std::size_t n = 0;
        base::Error err;
        {
            std::lock_guard sl(sslMu_);
            ERR_clear_error();
            const int rc = SSL_write_ex(ssl_, buf + done, chunk, &n);
            if (rc != 1) {
                err = sslError("write", SSL_get_error(ssl_, rc));
            }
        }
        if (err) {
            return {done, err};
        }
        if (auto ferr = flushToInner()) {
            return {done, ferr};
        }
        done += n;
    }
    return {done, {}};
}

base::Error TlsConn::Close() {
    if (closed_.exchange(true)) {
        return base::WrapText("tls: use of closed connection", ErrClosed);
    }
    // A Close during a write is there to break it: then no close_notify is queued behind the stuck write.
    if (handshakeDone_.load() && !handshakeErr_ && writeMu_.try_lock()) {
        std::lock_guard wl(writeMu_, std::adopt_lock);
        {
            std::lock_guard sl(sslMu_);
            SSL_shutdown(ssl_);
            ERR_clear_error();
        }
        inner_->SetWriteDeadline(DeadlineIn(kCloseNotifyTimeout));
        flushToInner();
    }
    return inner_->Close();
}

base::Error TlsConn::CloseWrite() {
    if (auto err = Handshake()) {
        return err;
    }
    std::lock_guard wl(writeMu_);
    if (closed_.load(std::memory_order_acquire)) {
        return base::WrapText("tls: use of closed connection", ErrClosed);
    }
    {
        std::lock_guard sl(sslMu_);
        ERR_clear_error();
        // close_notify: the peer's reads end here, ours go on until the peer's close_notify.
        if (SSL_shutdown(ssl_) < 0) {
            base::Error err = sslError("shutdown", SSL_get_error(ssl_, -1));
            ERR_clear_error();
            return err;
        }
    }
    if (auto err = flushToInner()) {
        return err;
    }
    // The layer below ends too where it can, for a peer that watches the connection rather than TLS.
    if (auto err = inner_->CloseWrite(); err && !base::Is(err, ErrHalfCloseUnsupported)) {
        return err;
    }
    return {};
}

base::Error TlsConn::SetDeadline(Deadline t) {
    {
        std::lock_guard dl(deadlineMu_);
        readDeadline_ = t;
        writeDeadline_ = t;
    }
    return inner_->SetDeadline(t);
}

base::Error TlsConn::SetReadDeadline(Deadline t) {
    {
        std::lock_guard dl(deadlineMu_);
        readDeadline_ = t;
    }
    return inner_->SetReadDeadline(t);
}

base::Error TlsConn::SetWriteDeadline(Deadline t) {
    {
        std::lock_guard dl(deadlineMu_);
        writeDeadline_ = t;
    }
    return inner_->SetWriteDeadline(t);
}

TlsConnectionState TlsConn::ConnectionState() const {
    TlsConnectionState st;
    st.handshakeComplete = handshakeDone_.load() && !handshakeErr_;
    std::lock_guard sl(sslMu_);
    st.version = static_cast<std::uint16_t>(SSL_version(ssl_));
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_); c != nullptr) {
        st.cipherSuite = SSL_CIPHER_get_name(c);
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpnLen = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpnLen);
    if (alpn != nullptr) {
        st.negotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpnLen);
    }
    if (ctx_->IsServer()) {
        const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
        st.serverName = sni != nullptr ? sni : "";
        if (X509* leaf = SSL_get0_peer_certificate(ssl_); leaf != nullptr) {
            X509_up_ref(leaf);
            st.peerCertificates.push_back(WrapX509(leaf));
        }
        st.clientCertificateSent = peerCertReceived_ || !st.peerCertificates.empty();
    } else {
        st.serverName = serverName_;
        st.clientCertificateSent = certMessageSent_ && !emptyCertSent_;
    }
    // The client's list starts with the leaf; the server's leaves it out (added above).
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_); chain != nullptr) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509* x = sk_X509_value(chain, i);
            X509_up_ref(x);
            st.peerCertificates.push_back(WrapX509(x));
        }
    }
    return st;
}

base::Result<TlsConnPtr> DialTLS(std::string_view address, const TlsConfig& config, std::chrono::nanoseconds timeout) {
    const Deadline start = DeadlineIn(std::chrono::nanoseconds(0));
    auto tcp = DialTCP(address, timeout);
    if (!tcp) {
        return tcp.error();
    }
    TlsConfig cfg = config;
    if (cfg.serverName.empty()) {
        if (auto hp = SplitHostPort(address)) {
            cfg.serverName = hp->first;
        }
    }
    if (cfg.handshakeTimeout.count() == 0 && timeout.count() > 0) {
        const auto left = timeout - (std::chrono::steady_clock::now() - start);
        cfg.handshakeTimeout = std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(1));
    }
    auto conn = TlsConn::Client(*tcp, cfg);
    if (!conn) {
        (*tcp)->Close();
        return conn.error();
    }
    if (auto err = (*conn)->Handshake()) {
        (*conn)->Close();
        return err;
    }
    return conn;
}

}  // namespace kelvane::net
