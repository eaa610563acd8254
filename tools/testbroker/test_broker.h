#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/condition.h"
#include "base/result.h"
#include "base/task.h"
#include "base/time.h"
#include "net/conn.h"
#include "net/http/http.h"
#include "net/http2/client.h"
#include "net/tls_config.h"

namespace kelvane::testbroker {

/// Ways the broker can fail its peer on purpose.
enum class Misbehaviour {
    None,
    /// Answers the upgrade with 200 instead of 101.
    Status200,
    /// Answers 101 without the client-URL header.
    NoClientURL,
    /// Reads the upgrade request and never answers.
    Silent,
    /// Answers 101 with the client URL and then sends nothing at all (no HTTP/2 preface, no pings).
    SilentAfterUpgrade,
    /// A normal tunnel that the broker closes `dropAfter` after the upgrade.
    DropAfter,
};

struct Config {
    /// Where the connector dials in ("host:port"; port 0 picks a free one).
    std::string listen = "127.0.0.1:0";
    /// The HTTP/1.1 and WebSocket front door.
    std::string front = "127.0.0.1:0";
    /// Value of "video-broker-connection-url" in the 101 answer.
    std::string clientURL = "https://broker.invalid/uplink";
    /// Server TLS settings of the listener (certificate, optional client authentication); none: plain TCP.
    std::shared_ptr<const net::TlsConfig> tls;
    /// Bearer token the front door adds to requests that carry no "Authorization".
    std::string token;
    /// Period of the HTTP/2 pings on each tunnel.
    base::Duration pingInterval = std::chrono::seconds(10);
    /// Raw TCP front doors: target name and listen address; each connection becomes a connect-tcp stream to
    /// "/<name>/".
    std::vector<std::pair<std::string, std::string>> tcpFronts;
    Misbehaviour misbehave = Misbehaviour::None;
    base::Duration dropAfter{0};
    /// Receives one line per tunnel and stream event; standard error when empty.
    std::function<void(const std::string&)> log;
};

/// The upgrade request as the broker received it.
struct UpgradeRequest {
    std::string method;
    std::string target;
    std::string proto;
    http::Header header;
    /// Whether the TLS client presented a certificate (false on a plain listener).
    bool clientCertificate = false;
};

/// A video broker peer on loopback: accepts the connector's dial, checks its upgrade request, answers 101 with
/// a client URL and then acts as the HTTP/2 client of the tunnel, pinging it. Its front door turns local
/// HTTP/1.1 requests, WebSocket upgrades and raw TCP connections into streams of the most recent tunnel.
/// All operations are thread safe; `Stop` (also run by the destructor) ends every task it started.
class TestBroker {
  public:
    static base::Result<std::unique_ptr<TestBroker>> Start(Config cfg);
    ~TestBroker();
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    /// Closes the listeners, every tunnel and every front-door connection and waits for their tasks.
    void Stop();

    [[nodiscard]] std::string ListenAddress() const;
    [[nodiscard]] std::string FrontAddress() const;
    /// The bound address of a raw TCP front door, empty for an unknown name.
    [[nodiscard]] std::string TcpFrontAddress(const std::string& name) const;
    /// "ready listen=HOST:PORT front=HOST:PORT [tcp-front NAME=HOST:PORT]...".
    [[nodiscard]] std::string ReadyLine() const;

    /// Waits for the next upgrade request not yet taken; none after timeout.
    std::optional<UpgradeRequest> NextUpgrade(std::chrono::milliseconds timeout);
    /// Waits until a tunnel is up (HTTP/2 client running); its client, or null after timeout.
    http2::ClientConnPtr WaitTunnel(std::chrono::milliseconds timeout);
    /// Waits until a log line containing text has been written (this broker's lines since start).
    bool WaitLog(const std::string& text, std::chrono::milliseconds timeout);
    /// PING acknowledgements received on all tunnels so far.
    [[nodiscard]] std::uint64_t PingsAcked() const;

    struct Private;
    explicit TestBroker(Config cfg);

  private:
    void logf(const std::string& line);
    /// Accepts on listener until it closes; each connection gets an id and is served (then closed) on a task.
    void acceptEach(const net::ListenerPtr& listener, const std::function<void(net::ConnPtr, std::uint64_t)>& serve);
    void serveTunnel(const net::ConnPtr& raw, std::uint64_t id);
    void pingTunnel(const http2::ClientConnPtr& client, std::uint64_t id);
    void serveFront(const net::ConnPtr& conn, std::uint64_t id);
    void serveTcpFront(const net::ConnPtr& conn, const std::string& name, std::uint64_t id);
    http2::ClientConnPtr currentTunnel();
    bool track(const net::ConnPtr& c);
    void untrack(const net::ConnPtr& c);
    void spawn(std::function<void()> fn);

    Config cfg_;
    net::ListenerPtr listener_;
    net::ListenerPtr front_;
    std::vector<std::pair<std::string, net::ListenerPtr>> tcpFronts_;

    mutable std::mutex mu_;
    base::Condition cv_;
    bool stopped_ = false;
    std::vector<UpgradeRequest> upgrades_;
    std::vector<std::string> lines_;
    http2::ClientConnPtr tunnel_;
    std::vector<http2::ClientConnPtr> tunnels_;
    std::set<net::ConnPtr> conns_;
    std::uint64_t nextId_ = 0;
    std::uint64_t pingsAcked_ = 0;
    base::WaitGroup tasks_;
};

/// Server TLS settings from PEM files: the certificate chain and key, and with clientCAFile a required and
/// verified client certificate issued by one of its certificates.
base::Result<std::shared_ptr<net::TlsConfig>> ServerTLSFromFiles(const std::string& certFile,
                                                                 const std::string& keyFile,
                                                                 const std::string& clientCAFile = "");

/// Parses a --misbehave value: "status200", "no-client-url", "silent", "silent-after-upgrade",
/// "drop-after=SECONDS".
base::Error ParseMisbehaviour(const std::string& text, Config& cfg);

}  // namespace kelvane::testbroker
