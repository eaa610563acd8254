#include "internal/jwt/jwt.h"

#include <mutex>

#include "base/ascii.h"
#include "base/error.h"
#include "base/url.h"
#include "internal/jwt/claims.h"
#include "internal/jwt/keyset_cache.h"
#include "internal/jwt/log.h"
#include "internal/jwt/token.h"
#include "internal/jwt/token_cache.h"
#include "internal/transport/error_details.h"
#include "internal/transport/utils/utils.h"

namespace kelvane::jwt {

const base::Error& errInvalidURI = base::Error::Lasting("refresh JWKS error: invalid URI - only https supported");

const logging::LoggerPtr& log() {
    static const logging::LoggerPtr l = logging::NewLogger("JwtHelper");
    return l;
}

std::string printable(std::string_view s, std::size_t max) {
    std::string out;
    for (char c : s.substr(0, max)) {
        out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    if (s.size() > max) {
        out += "...";
    }
    return out;
}

Option WithClock(base::ClockPtr clock) {
    return [clock = std::move(clock)](Settings& s) { s.clock = clock; };
}
Option WithTickerInterval(base::Duration d) {
    return [d](Settings& s) { s.tokenCacheSweep = d; };
}
Option WithRefreshWindow(base::Duration d) {
    return [d](Settings& s) { s.refreshWindow = d; };
}
Option WithMinRefreshInterval(base::Duration d) {
    return [d](Settings& s) { s.minRefreshInterval = d; };
}
Option WithKeyFetchTimeout(base::Duration d) {
    return [d](Settings& s) { s.keyFetchTimeout = d; };
}
Option WithMaxStoreDuration(base::Duration d) {
    return [d](Settings& s) { s.maxStoreDuration = d; };
}
Option WithAcceptableSkew(base::Duration d) {
    return [d](Settings& s) { s.acceptableSkew = d; };
}
Option WithTrustedRoots(std::vector<net::X509Ptr> roots) {
    return [roots = std::move(roots)](Settings& s) { s.trustedRoots = roots; };
}

namespace {

constexpr std::string_view kUnauthorized = "Unauthorized";
constexpr std::string_view kTimeDetail = "Authorization failed. Please check if the ZAVEK IP time is correct";
constexpr std::string_view kRolesDetail =
    "Authorization failed. Please remove and add your user to the Pellora+ for ZAVEK IP service at your "
    "Veltranet account";

base::Error unauthorized(std::string_view detail, std::string technical) {
    return transport::ErrorDetails("about:blank", std::string(kUnauthorized), 401, std::string(detail),
                                   std::move(technical))
        .ToError();
}

// What the refusal of a malformed header shows: the scheme word only, never a credential.
std::string schemeOnly(std::string_view header) {
    if (header.empty()) {
        return "[empty]";
    }
    auto blank = header.find(' ');
    if (blank == std::string_view::npos) {
        return "***";
    }
    return printable(header.substr(0, blank)) + " ***";
}

}  // namespace

JwtValidator::JwtValidator(std::string jwksUri, std::optional<model::Rules> rules, const std::vector<Option>& options)
    : jwksUri_(std::move(jwksUri)), rules_(std::move(rules)), life_(base::Context::Background()) {
    for (const auto& o : options) {
        o(settings_);
    }
    jwksUriValid_ = IsValidTrustedIssuerURL(jwksUri_);
    if (!settings_.clock) {
        settings_.clock = base::RealClock();
    }
    auto [life, cancel] = base::WithCancel(base::Context::Background());
    life_ = life;
    cancel_ = cancel;
    cache_ = std::make_unique<jwksCache>(
        life_, settings_.clock, settings_.refreshWindow,
        NewKeySetFetcher(settings_.keyFetchTimeout, settings_.trustedRoots, settings_.maxKeySetSize, life_));
    tokenCache_ =
        std::make_unique<expiringTokenCache>(settings_.clock, settings_.maxStoreDuration, settings_.tokenCacheSweep);
    headerMemo_ = std::make_unique<HeaderMemo>();
}

JwtValidator::~JwtValidator() {
    if (!stopped_) {
        Stop();
    }
}

bool IsValidTrustedIssuerURL(std::string_view text) {
    auto u = base::Url::Parse(text);
    return u.ok() && u->Scheme() == "https";
}

namespace {

// The key-set URL comes from the realm's document: logged without its user info (which may be a secret) and
// with controls escaped; text that is no URL is shown as the parser keeps it, password masked.
std::string loggableURL(const std::string& text) {
    auto u = base::Url::Parse(text);
    if (!u.ok()) {
        const auto* e = base::As<base::UrlError>(u.error());
        return base::LogText(e != nullptr ? e->URL() : std::string());
    }
    base::Url shown = *u;
    shown.ClearUser();
    return base::LogText(shown.String());
}

}  // namespace

bool JwtValidator::IsJwksUrlSet() const {
    std::shared_lock lock(lock_);
    return !jwksUri_.empty();
}

void JwtValidator::SetJwksUrl(const std::string& url) {
    std::unique_lock lock(lock_);
    if (url == jwksUri_) {
        return;
    }
    logging::DefaultLogger()->Infof("JWKS URL changed to %s", loggableURL(url));
    std::string old = std::exchange(jwksUri_, url);
    jwksUriValid_ = IsValidTrustedIssuerURL(jwksUri_);
    if (cache_->IsRegistered(old)) {
        if (base::Error e = cache_->Unregister(old); e) {
            log()->Errorf("Failed to unregister old set of JWKS. %s", e.Text());
        }
    }
    tokenCache_->Clear();
}

void JwtValidator::SetRules(std::optional<model::Rules> rules) {
    std::unique_lock lock(lock_);
    rules_ = std::move(rules);
}

void JwtValidator::Stop() {
    stopped_ = true;
    log()->Info("Cleanup jwt cache after deletion");
    cancel_();
    cache_->Stop();
    tokenCache_->Stop();
    log()->Info("Finished jwt cache deletion");
}

base::Error JwtValidator::loadTrustedKeys(std::shared_ptr<const JwkSet>* keys) {
    if (!jwksUriValid_) {
        return errInvalidURI;
    }
    // The usual case, without the bounded wait (whose context costs a task).
    if (auto cached = cache_->Cached(jwksUri_)) {
        *keys = std::move(cached);
        return {};
    }
    if (!cache_->IsRegistered(jwksUri_)) {
        if (base::Error e = cache_->Register(jwksUri_, settings_.minRefreshInterval); e) {
            return e;
        }
    }
    auto [ctx, cancel] = base::WithTimeout(life_, settings_.keyFetchTimeout);
    auto set = cache_->Get(ctx, jwksUri_);
    cancel();
    if (!set.ok()) {
        return base::WrapText("fetch JWKS error: " + set.error().Text(), set.error());
    }
    *keys = std::move(set).value();
    return {};
}

base::Result<model::ChannelInfo> JwtValidator::IsAuthorized(std::string_view authorization, const base::Url* url) {
    std::shared_lock lock(lock_);
    if (url == nullptr) {
        return base::Error::New("jwt auth: Request URI must not be nil");
    }
    const std::string target = utils::SplitTargetPath(url->Path()).first;
    constexpr std::string_view kBearer = "Bearer ";
    if (!authorization.starts_with(kBearer)) {
        return base::Error::New("jwt auth: expected bearer authorization header, but got " + schemeOnly(authorization));
    }
    std::shared_ptr<const JwkSet> keys;
    if (base::Error e = loadTrustedKeys(&keys); e) {
        return base::WrapText("jwt auth: Failed to load trusted keys: " + e.Text(), e);
    }
    const std::string_view token = authorization.substr(kBearer.size());
    // A token seen before has the same header: only its key is looked up again (the set may have changed).
    auto parsed = tokenCache_->Get(token);
    if (parsed) {
        if (auto key = findTrustedKey(*keys, parsed->header); !key.ok()) {
            return base::WrapText("jwt auth: Failed to decompose token: " + key.error().Text(), key.error());
        }
    } else {
        auto parts = decomposeToken(token, keys.get(), headerMemo_.get());
        if (!parts.ok()) {
            return base::WrapText("jwt auth: Failed to decompose token: " + parts.error().Text(), parts.error());
        }
        logging::DefaultLogger()->Debug("jwt auth: Parse and verify jwt token");
        auto fresh =
            parseToken(token, parts->header, parts->key.get(), settings_.clock->Now(), settings_.acceptableSkew);
        if (!fresh.ok()) {
            base::Error wrapped = base::Error::Make<errorTokenParsing>(fresh.error());
            std::string text = "jwt auth: " + wrapped.Text();
            if (text.find("iat") != std::string::npos || text.find("exp") != std::string::npos) {
                return unauthorized(kTimeDetail, text);
            }
            return base::WrapText(text, wrapped);
        }
        parsed = std::make_shared<const ParsedToken>(std::move(fresh).value());
        tokenCache_->Set(token, parsed);
    }
    const base::json::Node body = parsed->claims.Root();
    model::ChannelInfo info;
    info.Target = target;
    if (auto email = body.Find("email"); email && email->IsString() && !email->String().empty()) {
        info.Username = email->String();
    } else if (auto name = body.Find("name"); name && name->IsString()) {
        info.Username = name->String();
    }
    if (auto sid = body.Find("sid"); sid && sid->IsString()) {
        info.SessionId = sid->String();
    }
    if (info.SessionId.empty()) {
        log()->Warn("jwt auth: sid not found in token");
    }
    auto channel = checkRoles(rules_, body, url->Path(), settings_.clock->Now());
    if (!channel.ok()) {
        return unauthorized(kRolesDetail, base::Sprintf("jwt auth: Failed to check roles for sessionId %s : %s",
                                                        printable(info.SessionId), channel.error().Text()));
    }
    auto it = rules_->find(*channel);
    if (it == rules_->end()) {
        return unauthorized(kRolesDetail, base::Sprintf("jwt auth: channel info for '%s' not found", *channel));
    }
    info.Name = *channel;
    info.Limit = it->second.Limit;
    info.ValidUntil = it->second.ValidUntil;
    return info;
}

std::shared_ptr<JwtValidator> NewJwtValidator(std::string jwksUri, std::optional<model::Rules> rules,
                                              const std::vector<Option>& options) {
    return std::make_shared<JwtValidator>(std::move(jwksUri), std::move(rules), options);
}

}  // namespace kelvane::jwt
