#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/shared_mutex.h"
#include "base/time.h"
#include "base/url.h"
#include "internal/transport/broker/broker.h"
#include "internal/transport/router/router.h"
#include "internal/uplinkservice/interfaces.h"
#include "internal/uplinkservicething/features/uplinkfeature/diagnostics_consumer.h"
#include "internal/uplinkservicething/features/uplinkfeature/model/properties.h"
#include "logging/logger.h"
#include "net/http/http.h"
#include "net/http2/server.h"
#include "net/tls_config.h"

namespace kelvane::uplinkservice {

class loop;

/// The signature schemes the connector's client certificate may sign with, in order: RSA PKCS #1 v1.5 with
/// SHA-256, -384, -512, ECDSA P-256, P-384, P-521, Ed25519 (no RSA-PSS, so an RSA key completes only TLS 1.2).
inline constexpr std::string_view kClientSignatureSchemes =
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:"
    "ecdsa_secp521r1_sha512:ed25519";
/// The one TLS 1.2 cipher suite offered (0xC02F).
inline constexpr std::string_view kTLS12CipherList = "ECDHE-RSA-AES128-GCM-SHA256";

/// Makes the token validator of an uplink: no key-set URL, the given rules.
using JwtResolverFactory = std::function<JwtResolverPtr(const std::optional<model::Rules>& rules)>;
/// The trusted roots of an uplink from its configured trusted CAs.
using TrustedRootsFunc =
    std::function<base::Result<std::shared_ptr<const net::CertPool>>(const std::vector<model::CertificateInfo>& cas)>;

/// Dials the video broker (`broker::DialVideoBroker` unless replaced).
using BrokerDialFunc = std::function<base::Result<broker::Tunnel>(
    const base::Url& endpoint, const std::shared_ptr<net::TlsConfig>& tls, const std::vector<broker::Option>& options)>;

/// The settings of an uplink connection and its loop; every period and time-out is one of them.
struct Settings {
    base::ClockPtr clock = base::RealClock();
    /// The back-off before attempt n is min(2^n, 60) times this unit (none before the first attempt).
    base::Duration backoffUnit = std::chrono::seconds(1);
    /// How often the expiry checker looks for channels whose validity has ended.
    base::Duration expiryCheckInterval = std::chrono::seconds(1);
    /// The throughput report interval of a tunnel.
    base::Duration speedMonitorInterval = std::chrono::hours(1);
    /// Options of every broker dial (proxy layer, stale limit, handshake time-out).
    std::vector<broker::Option> brokerOptions;
    BrokerDialFunc dialBroker = broker::DialVideoBroker;
    /// Options of the HTTP/2 server on each tunnel.
    std::vector<http2::ServerOption> serverOptions;
    /// The http-dump option: each request head is logged at Debug with its credentials masked.
    bool httpDump = false;
    /// The logger of the connection and its loop (unit "UplinkConnection").
    logging::LoggerPtr logger;
    JwtResolverFactory jwtResolverFactory;
    TrustedRootsFunc trustedRoots;
};
using Option = std::function<void(Settings&)>;
Option WithClock(base::ClockPtr clock);
Option WithBackoffUnit(base::Duration unit);
Option WithExpiryCheckInterval(base::Duration d);
Option WithSpeedMonitorInterval(base::Duration d);
Option WithBrokerOptions(std::vector<broker::Option> options);
/// Replaces the broker dial (tests that need to act while a dial is under way).
Option WithBrokerDialer(BrokerDialFunc dial);
Option WithServerOptions(std::vector<http2::ServerOption> options);
Option WithHTTPDump(bool on);
Option WithLogger(logging::LoggerPtr logger);
Option WithJwtResolverFactory(JwtResolverFactory factory);
Option WithTrustedRoots(TrustedRootsFunc f);

/// Where and how the loop dials the broker, or why it cannot (with the status error code).
struct BrokerTarget {
    base::Url url;
    std::shared_ptr<net::TlsConfig> tls;
    model::ErrorCode code;
    base::Error err;
};

/// The owner of one configured uplink: its configuration, token validator, router and, while the uplink runs,
/// its connection loop. `Connect`, `Disconnect` and `Update` are serialised; the other operations are for the
/// loop and its request tasks and may run on any task. The destructor disconnects.
class uplinkConnectionImpl : public UplinkConnection {
  public:
    uplinkConnectionImpl(std::string connId, model::UplinkConnection cfg, router::RouterPtr router,
                         uplinkfeature::DiagnosticsConsumerPtr diag, RealmConfigPtr realmConfig,
                         ClientCertProviderPtr clientCertProvider, Settings settings);
    ~uplinkConnectionImpl() override;
    uplinkConnectionImpl(const uplinkConnectionImpl&) = delete;
    uplinkConnectionImpl& operator=(const uplinkConnectionImpl&) = delete;

    /// Fails with "uplink connection loop for '%s' already exists" when a loop exists (also one that ended).
    base::Error Connect() override;
    void Disconnect() override;
    /// Reconnects the whole uplink or cuts the channels that `CompareUplinkConnection` names, then sets the
    /// realm's key-set URL and the new rules on the validator. When the realm cannot be reached it reports
    /// ERROR "E_CONFIG", keeps the validator's rules and starts no loop, and returns the failure.
    base::Error Update(const model::UplinkConnection& cfg) override;

    /// Loads the realm's key-set URL into the validator unless it has one.
    base::Error LoadJwksUriIfNotSet();
    /// The broker URL and TLS settings, or the failure with "E_CONFIG" or "E_CLIENT_CERT".
    BrokerTarget GetTarget();
    struct Limits {
        int ConnectionLimit = 0;
        int ConnectionLimitPerUser = 0;
        int SessionLimit = 0;
        int SessionLimitPerUser = 0;
    };
    Limits GetLimits();
    /// The channels whose validity has ended before now, by name.
    std::map<std::string, model::Channel> GetExpiredChannels(const base::Time& now);
    /// Answers the protected-resource metadata request.
    void wellKnownResourceConfig(http::ResponseWriter& w);

    [[nodiscard]] const std::string& ID() const { return connectionID_; }
    /// A copy of the current configuration.
    [[nodiscard]] model::UplinkConnection Config() const;
    /// Active streams per channel of the running loop (empty without one).
    std::map<std::string, int> StreamCount();

  private:
    friend class loop;

    base::Result<std::string> loadJwksConfig(const model::UplinkConnection& cfg);
    void startLoopLocked();
    void stopLoopLocked();

    const std::string connectionID_;
    const Settings settings_;

    mutable base::SharedMutex cfgLock_;
    model::UplinkConnection cfg_;

    router::RouterPtr router_;

    base::SharedMutex jwtResolverMux_;
    JwtResolverPtr jwtResolver_;

    std::mutex loopLock_;
    std::shared_ptr<loop> loop_;

    RealmConfigPtr rc_;
    uplinkfeature::DiagnosticsConsumerPtr diag_;
    ClientCertProviderPtr clientCertProvider_;
};
using UplinkConnectionImplPtr = std::shared_ptr<uplinkConnectionImpl>;

/// An uplink connection with no loop and a token validator with no key-set URL and cfg's rules. Fails with
/// "invalid args" when router, diag, cfg or realmConfig is missing. Nothing is started.
base::Result<UplinkConnectionImplPtr> NewUplinkConnection(std::string connId, const model::UplinkConnection* cfg,
                                                          router::RouterPtr router,
                                                          uplinkfeature::DiagnosticsConsumerPtr diag,
                                                          RealmConfigPtr realmConfig,
                                                          ClientCertProviderPtr clientCertProvider,
                                                          const std::vector<Option>& options = {});

}  // namespace kelvane::uplinkservice
