#include "internal/uplinkservice/defaults.h"

namespace kelvane::uplinkservice {

namespace {
// Refuses everything until the token validator package is linked in.
class refusingResolver : public JwtResolver {
  public:
    base::Result<model::ChannelInfo> IsAuthorized(const std::string&, const base::Url*) override {
        return base::Error::New("jwt auth: no validator");
    }
    bool IsJwksUrlSet() override { return !url_.empty(); }
    void SetJwksUrl(const std::string& url) override { url_ = url; }
    void SetRules(const model::Rules&) override {}
    void Stop() override {}

  private:
    std::string url_;
};
}  // namespace

JwtResolverFactory defaultJwtResolverFactory() {
    return [](const model::Rules&) { return std::make_shared<refusingResolver>(); };
}

TrustedRootsFunc defaultTrustedRoots() {
    return [](const std::vector<model::CertificateInfo>&) -> base::Result<std::shared_ptr<const net::CertPool>> {
        return base::Error::New("no trusted roots");
    };
}

}  // namespace kelvane::uplinkservice
