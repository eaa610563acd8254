#pragma once

// An HTTPS identity realm on loopback: discovery document, key set, token minting and key rotation.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/task.h"
#include "net/conn.h"
#include "net/tcp_conn.h"
#include "net/tls_config.h"
#include "tools/testrealm/keys.h"

namespace kelvane::testrealm {

/// How the realm answers, for the failure cases of its clients.
enum class Mode {
    Normal,
    Html,            ///< the discovery document is an HTML page (status 200)
    NotFound,        ///< the discovery document is a 404 with a JSON error body
    NoAuthEndpoint,  ///< the document lacks "authorization_endpoint"
    Silent,          ///< requests are read and never answered (until `Stop`)
    KeySetError,     ///< the key set answers 500
};
/// "normal", "html", "404", "no-auth-endpoint", "silent", "keys-500".
base::Result<Mode> ParseMode(std::string_view text);

struct Config {
    std::string listen = "127.0.0.1:0";
    /// The server's certificate; made at start (with its CA) when empty.
    std::vector<net::Certificate> certificates;
    /// The PEM of the CA that issued a given certificate (written to caFile).
    std::string caPEM;
    /// Where the CA's PEM is written (nothing when empty).
    std::string caFile;
    /// JWK members added to the key set after the realm's own keys, as given (malformed keys for tests).
    std::vector<std::string> extraKeys;
    Mode mode = Mode::Normal;
};

/// A running realm. Thread safe.
class TestRealm {
  public:
    explicit TestRealm(Config cfg) : cfg_(std::move(cfg)) {}
    ~TestRealm();
    static base::Result<std::unique_ptr<TestRealm>> Start(Config cfg);

    /// "https://127.0.0.1:PORT": the realm URL (its discovery document is below it).
    [[nodiscard]] std::string Url() const;
    [[nodiscard]] std::string JwksUrl() const { return Url() + "/keys"; }
    /// "ready url=https://127.0.0.1:PORT".
    [[nodiscard]] std::string ReadyLine() const { return "ready url=" + Url(); }
    /// The CA that the server's certificate chains to.
    [[nodiscard]] const std::string& CaPEM() const { return caPEM_; }
    [[nodiscard]] std::vector<net::X509Ptr> Roots() const;

    /// The current key of alg (its kid is "<alg>-<generation>", so two realms share kids).
    [[nodiscard]] SigningKey Key(const std::string& alg) const;
    /// A token with claims (an object) signed by the current key of alg with the standard header.
    [[nodiscard]] std::string Mint(const std::string& alg, const base::json::Value& claims) const;
    /// Replaces every key by a new one of the next generation; the old keys leave the key set.
    void Rotate();
    [[nodiscard]] int Generation() const;
    void SetMode(Mode m);
    /// Key-set answers so far.
    [[nodiscard]] int KeySetFetches() const { return keySetFetches_.load(); }
    /// Requests of any kind so far.
    [[nodiscard]] int Requests() const { return requests_.load(); }

    void Stop();

  private:
    void serve(const net::ConnPtr& raw);
    std::string keySet() const;
    std::string discovery() const;

    Config cfg_;
    std::string caPEM_;
    std::shared_ptr<net::TlsConfig> tls_;
    net::TcpListenerPtr listener_;
    mutable std::mutex mu_;
    std::map<std::string, SigningKey> keys_;
    int generation_ = 1;
    Mode mode_ = Mode::Normal;
    std::set<net::ConnPtr> conns_;
    bool stopped_ = false;
    std::atomic<int> keySetFetches_{0};
    std::atomic<int> requests_{0};
    base::WaitGroup tasks_;
};

/// A claim set for minting: sub, iat now, exp an hour on, plus the given members.
base::json::Value StandardClaims(std::int64_t nowUnix, const std::string& sub = "user-1");

}  // namespace kelvane::testrealm
