#include "internal/uplinkservice/defaults.h"

#include <mutex>
#include <utility>

#include "logging/logger.h"

namespace kelvane::uplinkservice {

namespace {

class jwtValidatorResolver : public JwtResolver {
  public:
    explicit jwtValidatorResolver(std::shared_ptr<jwt::JwtValidator> v) : v_(std::move(v)) {}
    base::Result<model::ChannelInfo> IsAuthorized(const std::string& authorization, const base::Url* url) override {
        return v_->IsAuthorized(authorization, url);
    }
    bool IsJwksUrlSet() override { return v_->IsJwksUrlSet(); }
    void SetJwksUrl(const std::string& url) override { v_->SetJwksUrl(url); }
    void SetRules(const std::optional<model::Rules>& rules) override { v_->SetRules(rules); }
    void Stop() override { v_->Stop(); }

  private:
    std::shared_ptr<jwt::JwtValidator> v_;
};

class oidcRealm : public RealmConfig {
  public:
    explicit oidcRealm(std::shared_ptr<const oidc::realmConfig> rc) : rc_(std::move(rc)) {}
    base::Result<RealmRecord> Get(const std::string& realm) override {
        auto got = rc_->Get(realm);
        if (!got.ok()) {
            return got.error();
        }
        return RealmRecord{got->JwksUri, got->AuthorizationEndpoint};
    }

  private:
    std::shared_ptr<const oidc::realmConfig> rc_;
};

}  // namespace

JwtResolverFactory JwtValidatorFactory(std::vector<jwt::Option> options) {
    return [options = std::move(options)](const std::optional<model::Rules>& rules) -> JwtResolverPtr {
        return std::make_shared<jwtValidatorResolver>(jwt::NewJwtValidator("", rules, options));
    };
}

RealmConfigPtr NewRealmConfig(std::shared_ptr<const oidc::realmConfig> realm) {
    return std::make_shared<oidcRealm>(std::move(realm));
}

namespace {

struct certStoreCache {
    std::mutex mu;
    clientcert::CertStores stores;
};

certStoreCache& storeCache() {
    static certStoreCache cache;
    return cache;
}

void closeCertStoresLocked(certStoreCache& cache) {
    for (const auto& [provider, store] : cache.stores) {
        if (base::Error err = store->Close().last) {
            logging::DefaultLogger()->Errorf("error on CloseCertStores, store %v: %v", provider, err);
        }
    }
    cache.stores.clear();
}

}  // namespace

clientcert::CertStores GetCertStores(const std::vector<std::string>& providers, bool reload) {
    auto& cache = storeCache();
    std::lock_guard lock(cache.mu);
    if (reload) {
        closeCertStoresLocked(cache);
    }
    if (cache.stores.empty()) {
        cache.stores = clientcert::CertStoreFactory(providers);
    }
    return cache.stores;
}

void CloseCertStores() {
    auto& cache = storeCache();
    std::lock_guard lock(cache.mu);
    closeCertStoresLocked(cache);
}

TrustedRootsFunc defaultTrustedRoots() {
    return [](const std::vector<model::CertificateInfo>& cas) -> base::Result<std::shared_ptr<const net::CertPool>> {
        auto pool = clientcert::TrustedCerts(cas, GetCertStores(clientcert::DefaultProviders, false));
        if (!pool.ok()) {
            return pool.error();
        }
        return std::shared_ptr<const net::CertPool>(*pool);
    };
}

}  // namespace kelvane::uplinkservice
