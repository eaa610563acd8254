#include "internal/uplinkservice/uplink_connection.h"

#include <utility>

#include "base/json.h"
#include "base/timetext.h"
#include "internal/provisioning/provisioning.h"
#include "internal/transport/error_details.h"
#include "internal/uplinkservice/defaults.h"
#include "internal/uplinkservice/loop.h"
#include "internal/uplinkservice/resource_metadata.h"

namespace kelvane::uplinkservice {

Option WithClock(base::ClockPtr clock) {
    return [clock = std::move(clock)](Settings& s) { s.clock = clock; };
}
Option WithBackoffUnit(base::Duration unit) {
    return [unit](Settings& s) { s.backoffUnit = unit; };
}
Option WithExpiryCheckInterval(base::Duration d) {
    return [d](Settings& s) { s.expiryCheckInterval = d; };
}
Option WithSpeedMonitorInterval(base::Duration d) {
    return [d](Settings& s) { s.speedMonitorInterval = d; };
}
Option WithBrokerOptions(std::vector<broker::Option> options) {
    return [options = std::move(options)](Settings& s) { s.brokerOptions = options; };
}
Option WithBrokerDialer(BrokerDialFunc dial) {
    return [dial = std::move(dial)](Settings& s) { s.dialBroker = dial; };
}
Option WithServerOptions(std::vector<http2::ServerOption> options) {
    return [options = std::move(options)](Settings& s) { s.serverOptions = options; };
}
Option WithHTTPDump(bool on) {
    return [on](Settings& s) { s.httpDump = on; };
}
Option WithLogger(logging::LoggerPtr logger) {
    return [logger = std::move(logger)](Settings& s) { s.logger = logger; };
}
Option WithJwtResolverFactory(JwtResolverFactory factory) {
    return [factory = std::move(factory)](Settings& s) { s.jwtResolverFactory = factory; };
}
Option WithTrustedRoots(TrustedRootsFunc f) {
    return [f = std::move(f)](Settings& s) { s.trustedRoots = f; };
}

namespace {

const logging::LoggerPtr& connectionLogger() {
    static const logging::LoggerPtr logger = logging::NewLogger("UplinkConnection");
    return logger;
}

}  // namespace

uplinkConnectionImpl::uplinkConnectionImpl(std::string connId, model::UplinkConnection cfg, router::RouterPtr router,
                                           uplinkfeature::DiagnosticsConsumerPtr diag, RealmConfigPtr realmConfig,
                                           ClientCertProviderPtr clientCertProvider, Settings settings)
    : connectionID_(std::move(connId)),
      settings_(std::move(settings)),
      cfg_(std::move(cfg)),
      router_(std::move(router)),
      rc_(std::move(realmConfig)),
      diag_(std::move(diag)),
      clientCertProvider_(std::move(clientCertProvider)) {
    jwtResolver_ = settings_.jwtResolverFactory(cfg_.Access.Rules);
}

uplinkConnectionImpl::~uplinkConnectionImpl() {
    Disconnect();
    std::unique_lock lock(jwtResolverMux_);
    if (jwtResolver_) {
        jwtResolver_->Stop();
    }
}

base::Result<UplinkConnectionImplPtr> NewUplinkConnection(std::string connId, const model::UplinkConnection* cfg,
                                                          router::RouterPtr router,
                                                          uplinkfeature::DiagnosticsConsumerPtr diag,
                                                          RealmConfigPtr realmConfig,
                                                          ClientCertProviderPtr clientCertProvider,
                                                          const std::vector<Option>& options) {
    // Without a realm source no key set could ever be loaded; that is a wrong call as well.
    if (router == nullptr || diag == nullptr || cfg == nullptr || realmConfig == nullptr) {
        return base::Error::New("invalid args");
    }
    Settings settings;
    for (const auto& opt : options) {
        opt(settings);
    }
    if (!settings.logger) {
        settings.logger = connectionLogger();
    }
    if (!settings.jwtResolverFactory) {
        settings.jwtResolverFactory = JwtValidatorFactory();
    }
    if (!settings.trustedRoots) {
        settings.trustedRoots = defaultTrustedRoots();
    }
    return std::make_shared<uplinkConnectionImpl>(std::move(connId), *cfg, std::move(router), std::move(diag),
                                                  std::move(realmConfig), std::move(clientCertProvider),
                                                  std::move(settings));
}

model::UplinkConnection uplinkConnectionImpl::Config() const {
    std::shared_lock lock(cfgLock_);
    return cfg_;
}

void uplinkConnectionImpl::startLoopLocked() { loop_ = loop::newLoop(*this); }

void uplinkConnectionImpl::stopLoopLocked() {
    if (loop_) {
        loop_->Stop();
        loop_.reset();
    }
}

base::Error uplinkConnectionImpl::Connect() {
    std::lock_guard lock(loopLock_);
    bool enabled = false;
    {
        std::shared_lock cfgLock(cfgLock_);
        enabled = cfg_.Enabled;
    }
    if (!enabled) {
        settings_.logger->Infof("Uplink connection '%s' is disabled", connectionID_);
        return {};
    }
    if (loop_) {
        return base::Errorf("uplink connection loop for '%s' already exists", connectionID_);
    }
    startLoopLocked();
    return {};
}

void uplinkConnectionImpl::Disconnect() {
    std::lock_guard lock(loopLock_);
    stopLoopLocked();
}

std::map<std::string, int> uplinkConnectionImpl::StreamCount() {
    std::lock_guard lock(loopLock_);
    return loop_ ? loop_->GetStreamCount() : std::map<std::string, int>{};
}

base::Error uplinkConnectionImpl::Update(const model::UplinkConnection& cfg) {
    const auto& log = *settings_.logger;
    std::lock_guard lock(loopLock_);
    std::pair<bool, provisioning::ChannelMap> decision;
    {
        std::unique_lock cfgLock(cfgLock_);
        auto counts = loop_ ? loop_->GetStreamCount() : std::map<std::string, int>{};
        decision = provisioning::CompareUplinkConnection(cfg_, cfg, counts, settings_.clock->Now());
        cfg_ = cfg;
    }
    auto& [reconnect, cut] = decision;
    if (reconnect) {
        log.Info("Disconnect upstream after config change");
        stopLoopLocked();
        std::unique_lock resolverLock(jwtResolverMux_);
        jwtResolver_->Stop();
        jwtResolver_ = settings_.jwtResolverFactory(cfg.Access.Rules);
    } else {
        for (const auto& [name, channel] : cut) {
            log.Infof("Disconnect `%s` stream after config change", name);
            if (loop_) {
                loop_->CloseStream(name);
            }
        }
    }
    auto jwksUrl = loadJwksConfig(cfg);
    if (!jwksUrl.ok()) {
        diag_->ConnectionStatusChanged(
            connectionID_, model::NewConnectionPropertiesError(std::string(model::ErrorCodeConfig), jwksUrl.error()));
        return jwksUrl.error();
    }
    {
        std::shared_lock resolverLock(jwtResolverMux_);
        jwtResolver_->SetJwksUrl(*jwksUrl);
        jwtResolver_->SetRules(cfg.Access.Rules);
    }
    if (cfg.Enabled) {
        if (!loop_) {
            startLoopLocked();
        }
    } else {
        log.Infof("Disabling uplink for connection '%s'", connectionID_);
    }
    return {};
}

base::Result<std::string> uplinkConnectionImpl::loadJwksConfig(const model::UplinkConnection& cfg) {
    auto record = rc_->Get(cfg.Access.Realm);
    if (!record.ok()) {
        return record.error();
    }
    auto url = base::Url::Parse(record->JwksUri);
    if (url.ok() && url->Scheme() == "https") {
        return record->JwksUri;
    }
    return std::string();
}

base::Error uplinkConnectionImpl::LoadJwksUriIfNotSet() {
    std::unique_lock lock(jwtResolverMux_);
    if (jwtResolver_->IsJwksUrlSet()) {
        return {};
    }
    auto url = loadJwksConfig(Config());
    if (!url.ok()) {
        return url.error();
    }
    jwtResolver_->SetJwksUrl(*url);
    return {};
}

BrokerTarget uplinkConnectionImpl::GetTarget() {
    BrokerTarget out;
    std::string brokerText;
    std::shared_ptr<const net::CertPool> roots;
    {
        std::unique_lock lock(cfgLock_);
        auto url = cfg_.VideoBrokerUrl();
        if (!url.ok()) {
            out.code = std::string(model::ErrorCodeConfig);
            out.err = url.error();
            return out;
        }
        brokerText = url->String();
        auto pool = settings_.trustedRoots(cfg_.TrustedCAs.value_or(std::vector<model::CertificateInfo>{}));
        if (!pool.ok()) {
            out.code = std::string(model::ErrorCodeConfig);
            out.err = pool.error();
            return out;
        }
        roots = *pool;
    }
    auto loaded = clientCertProvider_
                      ? clientCertProvider_->LoadClientCert()
                      : base::Result<clientcert::TLSCertificate>(base::Error::New("no client certificate source"));
    auto cert = loaded.ok() ? loaded->ToTLS() : base::Result<net::Certificate>(loaded.error());
    if (!cert.ok()) {
        out.code = std::string(model::ErrorCodeClientCert);
        out.err = cert.error();
        return out;
    }
    auto tls = std::make_shared<net::TlsConfig>();
    tls->certificates.push_back(std::move(cert).value());
    tls->clientSigAlgs = std::string(kClientSignatureSchemes);
    tls->minVersion = net::kTLS12;
    tls->cipherList = std::string(kTLS12CipherList);
    tls->rootCAs = roots;
    auto fresh = base::Url::Parse(brokerText);
    if (!fresh.ok()) {
        out.code = std::string(model::ErrorCodeConfig);
        out.err = fresh.error();
        return out;
    }
    out.url = std::move(fresh).value();
    out.tls = std::move(tls);
    return out;
}

uplinkConnectionImpl::Limits uplinkConnectionImpl::GetLimits() {
    std::shared_lock lock(cfgLock_);
    const auto& a = cfg_.Access;
    return Limits{a.ConnectionLimit, a.ConnectionLimitPerUser, a.SessionLimit, a.SessionLimitPerUser};
}

std::map<std::string, model::Channel> uplinkConnectionImpl::GetExpiredChannels(const base::Time& now) {
    std::shared_lock lock(cfgLock_);
    std::map<std::string, model::Channel> expired;
    if (!cfg_.Access.Rules) {
        return expired;
    }
    for (const auto& [name, channel] : *cfg_.Access.Rules) {
        if (!channel.ValidUntil.IsZero() && channel.ValidUntil.Before(now)) {
            settings_.logger->Debugf("Found expired channel %s %s", name, base::FormatHTTPDate(channel.ValidUntil));
            expired.emplace(name, channel);
        }
    }
    return expired;
}

void uplinkConnectionImpl::wellKnownResourceConfig(http::ResponseWriter& w) {
    std::string realm;
    {
        std::shared_lock lock(cfgLock_);
        realm = cfg_.Access.Realm;
    }
    // Discovery outside the lock: a silent realm would otherwise hold every configuration update back.
    base::Result<RealmRecord> record = rc_->Get(realm);
    if (!record.ok()) {
        transport::WriteErrorWithTraceHeader(w, "Failed to retrieve resource configuration", record.error(), 500);
        return;
    }
    auto body = base::json::Marshal(NewResourceMetadata(*record));
    if (!body.ok() || body->empty()) {
        transport::WriteErrorWithTraceHeader(w, "No resource configuration available",
                                             base::Error::New("no bytes read"), 500);
        return;
    }
    w.GetHeader().Set("Content-Type", "text/json");
    w.GetHeader().Set("Content-Length", std::to_string(body->size()));
    w.WriteHeader(200);
    if (auto res = w.Write(*body); res.err) {
        settings_.logger->Infof("Protected resource metadata error: %s", res.err);
    }
}

}  // namespace kelvane::uplinkservice
