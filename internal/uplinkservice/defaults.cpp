#include "internal/uplinkservice/defaults.h"

#include <utility>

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

TrustedRootsFunc defaultTrustedRoots() {
    return [](const std::vector<model::CertificateInfo>&) -> base::Result<std::shared_ptr<const net::CertPool>> {
        return base::Error::New("no trusted roots");
    };
}

}  // namespace kelvane::uplinkservice
