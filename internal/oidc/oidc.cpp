#include "internal/oidc/oidc.h"

#include <mutex>

#include "base/ascii.h"
#include "internal/proxy/proxy.h"
#include "logging/logger.h"
#include "net/http1/fetch.h"

namespace kelvane::oidc {

namespace {

const logging::LoggerPtr& log() {
    static const logging::LoggerPtr l = logging::NewLogger("OIDC");
    return l;
}

// From the first discovery on, every fetch of the process follows the machine's web proxy.
void useProxyOnSharedTransport() {
    static std::once_flag once;
    std::call_once(once, [] { http1::DefaultTransport().SetDial(proxy::DialTCP); });
}

}  // namespace

Option WithTimeout(base::Duration d) {
    return [d](Settings& s) { s.timeout = d; };
}
Option WithTrustedRoots(std::vector<net::X509Ptr> roots) {
    return [roots = std::move(roots)](Settings& s) { s.trustedRoots = roots; };
}

Option WithBodyLimit(std::size_t bytes) {
    return [bytes](Settings& s) { s.bodyLimit = bytes; };
}

realmConfig::realmConfig(const std::vector<Option>& options) {
    for (const auto& o : options) {
        o(settings_);
    }
}

base::Result<OIDCConfiguration> realmConfig::Get(const std::string& realm) const {
    // The realm comes with the uplink's configuration from the cloud: shown only with its controls escaped.
    log()->Infof("Get realm config from %s", base::LogText(realm));
    auto url = base::Url::Parse(realm);
    if (!url.ok() || url->Scheme() != "https" || url->Host().empty()) {
        return base::Error::New("invalid realm URL " + base::LogText(realm));
    }
    useProxyOnSharedTransport();
    auto docUrl = base::Url::Parse(realm + "/" + ".well-known/openid-configuration");
    if (!docUrl.ok()) {
        return base::Error::New("invalid realm URL " + realm);
    }
    http1::FetchOptions opts;
    opts.timeout = settings_.timeout;
    opts.extraRoots = settings_.trustedRoots;
    opts.bodyLimit = settings_.bodyLimit;
    auto resp = http1::DefaultTransport().Fetch("GET", *docUrl, {}, "", opts);
    if (!resp.ok()) {
        if (base::As<http1::BodyReadError>(resp.error()) != nullptr) {
            return base::Errorf("failed to parse response body %w", resp.error());
        }
        return resp.error();
    }
    auto cfg = base::json::Unmarshal<OIDCConfiguration>(resp->body);
    if (!cfg.ok()) {
        return base::Errorf("failed to unmarshal response %w", cfg.error());
    }
    return cfg;
}

std::shared_ptr<realmConfig> NewRealmConfig(const std::vector<Option>& options) {
    return std::make_shared<realmConfig>(options);
}

}  // namespace kelvane::oidc
