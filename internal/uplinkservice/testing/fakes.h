#pragma once

// Stand-ins for the realm, the token validator and the client certificate source of an uplink connection,
// for tests that drive the connection and its loop without a realm.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/uplinkservice/interfaces.h"
#include "internal/uplinkservice/uplink_connection.h"
#include "net/testing/certs.h"

namespace kelvane::uplinkservice::testing {

/// A realm source that answers from a table; a realm marked down fails with "realm %s is down".
class FakeRealm : public RealmConfig {
  public:
    base::Result<RealmRecord> Get(const std::string& realm) override {
        std::lock_guard lock(mu_);
        ++calls_;
        if (down_.contains(realm)) {
            return base::Errorf("realm %s is down", realm);
        }
        if (auto it = records_.find(realm); it != records_.end()) {
            return it->second;
        }
        return RealmRecord{realm + "/jwks", realm + "/auth"};
    }
    void SetDown(const std::string& realm, bool down) {
        std::lock_guard lock(mu_);
        if (down) {
            down_.insert(realm);
        } else {
            down_.erase(realm);
        }
    }
    void SetRecord(const std::string& realm, RealmRecord r) {
        std::lock_guard lock(mu_);
        records_[realm] = std::move(r);
    }
    int Calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

  private:
    std::mutex mu_;
    std::set<std::string> down_;
    std::map<std::string, RealmRecord> records_;
    int calls_ = 0;
};

/// The validator's stand-in: an "Authorization" value found in the shared token table grants its channel;
/// any other is refused with "jwt auth: unknown token". It records what it was told.
class FakeResolver : public JwtResolver {
  public:
    using Tokens = std::map<std::string, model::ChannelInfo>;
    FakeResolver(std::shared_ptr<Tokens> tokens, std::shared_ptr<std::mutex> mu, std::optional<model::Rules> rules)
        : tokens_(std::move(tokens)), tokensMu_(std::move(mu)), rules_(std::move(rules)) {}

    base::Result<model::ChannelInfo> IsAuthorized(const std::string& authorization, const base::Url* url) override {
        if (url == nullptr) {
            return base::Error::New("jwt auth: Request URI must not be nil");
        }
        std::lock_guard lock(*tokensMu_);
        if (auto it = tokens_->find(authorization); it != tokens_->end()) {
            return it->second;
        }
        return base::Error::New("jwt auth: unknown token");
    }
    bool IsJwksUrlSet() override {
        std::lock_guard lock(mu_);
        return !urls_.empty() && !urls_.back().empty();
    }
    void SetJwksUrl(const std::string& url) override {
        std::lock_guard lock(mu_);
        urls_.push_back(url);
    }
    void SetRules(const std::optional<model::Rules>& rules) override {
        std::lock_guard lock(mu_);
        rules_ = rules;
        ++rulesSet_;
    }
    void Stop() override {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }

    std::vector<std::string> Urls() {
        std::lock_guard lock(mu_);
        return urls_;
    }
    std::optional<model::Rules> Rules() {
        std::lock_guard lock(mu_);
        return rules_;
    }
    int RulesSet() {
        std::lock_guard lock(mu_);
        return rulesSet_;
    }
    bool Stopped() {
        std::lock_guard lock(mu_);
        return stopped_;
    }

  private:
    std::shared_ptr<Tokens> tokens_;
    std::shared_ptr<std::mutex> tokensMu_;
    std::mutex mu_;
    std::optional<model::Rules> rules_;
    std::vector<std::string> urls_;
    int rulesSet_ = 0;
    bool stopped_ = false;
};

/// Makes `FakeResolver`s over one token table and keeps every one it made.
class FakeResolvers {
  public:
    JwtResolverFactory Factory() {
        return [this](const std::optional<model::Rules>& rules) {
            auto r = std::make_shared<FakeResolver>(tokens_, tokensMu_, rules);
            std::lock_guard lock(mu_);
            made_.push_back(r);
            return r;
        };
    }
    /// "Authorization" value → the channel it grants.
    void Grant(const std::string& authorization, model::ChannelInfo info) {
        std::lock_guard lock(*tokensMu_);
        (*tokens_)[authorization] = std::move(info);
    }
    std::vector<std::shared_ptr<FakeResolver>> Made() {
        std::lock_guard lock(mu_);
        return made_;
    }
    std::shared_ptr<FakeResolver> Last() {
        std::lock_guard lock(mu_);
        return made_.empty() ? nullptr : made_.back();
    }

  private:
    std::shared_ptr<FakeResolver::Tokens> tokens_ = std::make_shared<FakeResolver::Tokens>();
    std::shared_ptr<std::mutex> tokensMu_ = std::make_shared<std::mutex>();
    std::mutex mu_;
    std::vector<std::shared_ptr<FakeResolver>> made_;
};

/// A client certificate source with a fixed answer.
class FixedClientCert : public clientcert::ClientCertProvider {
  public:
    explicit FixedClientCert(base::Result<clientcert::TLSCertificate> cert) : cert_(std::move(cert)) {}
    [[nodiscard]] base::Result<clientcert::TLSCertificate> LoadClientCert() const override { return cert_; }

  private:
    base::Result<clientcert::TLSCertificate> cert_;
};

/// A test certificate as the store layer hands it out, its key signing in this process.
inline clientcert::TLSCertificate TLSCertificateOf(const kelvane::testing::Issued& issued) {
    clientcert::TLSCertificate c;
    c.certificate = {net::CertificateDER(issued.cert.get())};
    c.privateKey = std::make_shared<kelvane::testing::LocalSigner>(issued.key);
    return c;
}

}  // namespace kelvane::uplinkservice::testing
