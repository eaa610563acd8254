#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/runtime.h"
#include "net/conn.h"
#include "net/tls_config.h"

namespace kelvane::net {

/// A TLS configuration compiled for one side. Building one loads roots and keys; sessions made from it share
/// it, so callers that open many connections with one configuration should keep it.
class TlsContext {
  public:
    static base::Result<std::shared_ptr<const TlsContext>> New(const TlsConfig& config, bool server);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    [[nodiscard]] const TlsConfig& Config() const { return config_; }
    [[nodiscard]] bool IsServer() const { return server_; }
    [[nodiscard]] SSL_CTX* Native() const { return ctx_; }

    struct Private;
    TlsContext(const Private&, TlsConfig config, bool server, SSL_CTX* ctx);

  private:
    TlsConfig config_;
    bool server_;
    SSL_CTX* ctx_;
};
using TlsContextPtr = std::shared_ptr<const TlsContext>;

/// A certificate the verification could not accept: "tls: failed to verify certificate: x509: ...".
class CertificateVerificationError : public base::ErrorBase {
  public:
    explicit CertificateVerificationError(base::Error reason) : reason_(std::move(reason)) {}
    [[nodiscard]] std::string Text() const override { return "tls: failed to verify certificate: " + reason_.Text(); }
    [[nodiscard]] std::shared_ptr<const base::ErrorBase> Unwrap() const override { return reason_.Impl(); }
    [[nodiscard]] std::string TypeName() const override { return "*tls.CertificateVerificationError"; }

  private:
    base::Error reason_;
};

/// What a completed handshake agreed on.
struct TlsConnectionState {
    bool handshakeComplete = false;
    std::uint16_t version = 0;
    std::string cipherSuite;         // OpenSSL name, e.g. "TLS_AES_128_GCM_SHA256"
    std::string negotiatedProtocol;  // ALPN, empty if none
    std::string serverName;          // client: the name used; server: the SNI received
    std::vector<X509Ptr> peerCertificates;
    /// The client sent a certificate (server side), or the client's certificate was sent (client side).
    bool clientCertificateSent = false;
};

/// TLS over any Conn (TCP, a proxy tunnel, an in-memory pair), OpenSSL with memory BIOs. Full duplex: one
/// reader and one writer may run at once. Every OpenSSL call is made under one short lock that is never held
/// across the inner Conn's I/O. The handshake runs on the first Read or Write, or on `Handshake`.
/// Deadlines are those of the inner Conn; `Close` sends close_notify (unless a write is in flight) and closes
/// the inner Conn, which wakes blocked readers and writers.
class TlsConn : public Conn {
  public:
    static base::Result<std::shared_ptr<TlsConn>> Client(ConnPtr inner, const TlsConfig& config);
    /// serverName, when given, replaces the context's name for this session (SNI and checks).
    static base::Result<std::shared_ptr<TlsConn>> Client(ConnPtr inner, TlsContextPtr ctx,
                                                         const std::string& serverName = "");
    static base::Result<std::shared_ptr<TlsConn>> Server(ConnPtr inner, const TlsConfig& config);
    static base::Result<std::shared_ptr<TlsConn>> Server(ConnPtr inner, TlsContextPtr ctx);
    ~TlsConn() override;

    /// Runs the handshake once; later calls return its result. With `handshakeTimeout` set, the inner Conn's
    /// deadlines are limited for the handshake and restored after it.
    base::Error Handshake();

    IoResult Read(char* buf, std::size_t len) override;
    IoResult Write(const char* buf, std::size_t len) override;
    base::Error Close() override;
    /// Sends close_notify and ends the inner Conn's sending direction; reading goes on.
    base::Error CloseWrite() override;
    base::Error SetDeadline(Deadline t) override;
    base::Error SetReadDeadline(Deadline t) override;
    base::Error SetWriteDeadline(Deadline t) override;
    [[nodiscard]] Addr LocalAddr() const override { return inner_->LocalAddr(); }
    [[nodiscard]] Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

    [[nodiscard]] TlsConnectionState ConnectionState() const;
    [[nodiscard]] const ConnPtr& Inner() const { return inner_; }

    struct Private;
    TlsConn(const Private&, ConnPtr inner, TlsContextPtr ctx);

  private:
    friend struct TlsCallbacks;
    base::Error setup(const std::string& serverName);
    base::Error fillFromInner();
    base::Error flushToInner();
    base::Error sslError(const char* op, int sslErr);
    base::Error doHandshake();
    base::Error checkClientCertSent();

    ConnPtr inner_;
    TlsContextPtr ctx_;
    SSL* ssl_ = nullptr;
    BIO* rbio_ = nullptr;  // bytes from the peer, for OpenSSL
    BIO* wbio_ = nullptr;  // bytes OpenSSL wants sent
    std::string serverName_;

    mutable std::mutex sslMu_;  // every SSL_* and BIO_* call
    // Held across the inner Conn's waits.
    base::runtime::Mutex readMu_, writeMu_;
    base::runtime::Mutex innerReadMu_, innerWriteMu_;
    base::runtime::Mutex handshakeMu_;
    std::atomic<bool> handshakeDone_{false};
    base::Error handshakeErr_;
    std::atomic<bool> closed_{false};
    base::Error writeErr_;  // sticky: bytes may have been lost in the stream

    std::mutex deadlineMu_;
    Deadline readDeadline_{}, writeDeadline_{};

    std::vector<char> inBuf_;
    std::vector<char> outBuf_;

    // Filled by the message callback during the handshake (under sslMu_).
    bool certRequested_ = false;
    bool certMessageSent_ = false;
    bool emptyCertSent_ = false;
    bool peerCertReceived_ = false;
    base::Error verifyErr_;
};
using TlsConnPtr = std::shared_ptr<TlsConn>;

/// Dials TCP and completes a client handshake within timeout (zero: none). Without a server name in config,
/// the host of address is used.
base::Result<TlsConnPtr> DialTLS(std::string_view address, const TlsConfig& config, std::chrono::nanoseconds timeout);

/// "TLS 1.2", "TLS 1.3".
std::string TlsVersionName(std::uint16_t version);

}  // namespace kelvane::net
