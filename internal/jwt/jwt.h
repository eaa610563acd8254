#pragma once

// The connector's front gate: the bearer token of every tunnelled request is checked here against the realm's
// key set and the uplink's channel rules.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/shared_mutex.h"
#include "base/time.h"
#include "base/url.h"
#include "internal/uplinkservicething/features/uplinkfeature/model/uplink_connection.h"
#include "net/tls_config.h"

namespace kelvane::jwt {

/// How often the key cache looks for sets due for a refresh.
inline constexpr base::Duration kRefreshWindow = std::chrono::minutes(15);
/// A registered key set is refreshed at most this often.
inline constexpr base::Duration kMinRefreshInterval = std::chrono::hours(1);
/// The bound of one key-set get within `IsAuthorized`.
inline constexpr base::Duration kKeyFetchTimeout = std::chrono::seconds(15);
/// The tolerance of the time claims "exp", "nbf" and "iat".
inline constexpr base::Duration kAcceptableSkew = std::chrono::seconds(60);
/// The longest time a verified token is reused without verifying it again.
inline constexpr base::Duration kMaxStoreDuration = std::chrono::minutes(30);
/// The interval of the token cache's expiry sweep.
inline constexpr base::Duration kTokenCacheSweep = std::chrono::seconds(15);
/// The largest key-set document read.
inline constexpr std::size_t kMaxKeySetSize = 1 << 20;

/// "refresh JWKS error: invalid URI - only https supported": the key-set URL is empty or not https.
extern const base::Error& errInvalidURI;

/// A failure of parsing or verifying a token (signature, algorithm, time claims). Its text is
/// "jwt token parsing error: %s" with the cause's text; the cause stays retrievable.
class errorTokenParsing : public base::ErrorBase {
  public:
    explicit errorTokenParsing(base::Error cause) : cause_(std::move(cause)) {}
    [[nodiscard]] std::string Text() const override { return "jwt token parsing error: " + cause_.Text(); }
    [[nodiscard]] std::shared_ptr<const base::ErrorBase> Unwrap() const override { return cause_.Impl(); }
    [[nodiscard]] std::string TypeName() const override { return "*jwt.errorTokenParsing"; }

  private:
    base::Error cause_;
};

struct Settings {
    /// The clock of the time claims, the token cache and the key-set refresh.
    base::ClockPtr clock;
    base::Duration refreshWindow = kRefreshWindow;
    base::Duration minRefreshInterval = kMinRefreshInterval;
    base::Duration keyFetchTimeout = kKeyFetchTimeout;
    base::Duration acceptableSkew = kAcceptableSkew;
    base::Duration maxStoreDuration = kMaxStoreDuration;
    base::Duration tokenCacheSweep = kTokenCacheSweep;
    std::size_t maxKeySetSize = kMaxKeySetSize;
    /// Roots trusted besides the system's for the key-set URL (tests trust their own realm this way).
    std::vector<net::X509Ptr> trustedRoots;
};
using Option = std::function<void(Settings&)>;
Option WithClock(base::ClockPtr clock);
/// The interval of the token cache's sweep.
Option WithTickerInterval(base::Duration d);
/// How often the key cache looks for sets due for a refresh.
Option WithRefreshWindow(base::Duration d);
Option WithMinRefreshInterval(base::Duration d);
Option WithKeyFetchTimeout(base::Duration d);
Option WithMaxStoreDuration(base::Duration d);
/// The tolerance of the time claims.
Option WithAcceptableSkew(base::Duration d);
Option WithTrustedRoots(std::vector<net::X509Ptr> roots);

struct JwkSet;
class jwksCache;
class expiringTokenCache;
class HeaderMemo;

/// Checks the bearer tokens of one uplink. All operations are safe for concurrent use; `IsAuthorized` runs
/// on every request's task at once under the shared lock (including a key fetch of up to 15 s), and
/// `SetJwksUrl` and `SetRules` wait for running authorisations. Logs with the unit "JwtHelper"; no token
/// text, nor any part of one, is ever logged or put into an error text.
class JwtValidator {
  public:
    JwtValidator(std::string jwksUri, std::optional<model::Rules> rules, const std::vector<Option>& options = {});
    /// Stops the validator when `Stop` was not called.
    ~JwtValidator();
    JwtValidator(const JwtValidator&) = delete;
    JwtValidator& operator=(const JwtValidator&) = delete;

    /// The channel, target, limit, user, validity end and session id under which a request with this
    /// "Authorization" header value and URL may pass, or why it may not. Failures that the client should read
    /// are `transport::ErrorDetails` with status 401 (a time-claim failure, no matching channel, a missing
    /// channel); the others are plain errors beginning with "jwt auth: ".
    base::Result<model::ChannelInfo> IsAuthorized(std::string_view authorization, const base::Url* url);
    /// Whether a key-set URL was set.
    [[nodiscard]] bool IsJwksUrlSet() const;
    /// A new key-set URL (equal to the current one: nothing happens); the old one is dropped from the key
    /// cache and the token cache is emptied.
    void SetJwksUrl(const std::string& url);
    /// New access rules (none: every request fails as not configured); the token cache stays as it is.
    void SetRules(std::optional<model::Rules> rules);
    /// Ends the key cache's background work and the token cache's sweep and waits for them. Call once; the
    /// validator is not used afterwards.
    void Stop();

    [[nodiscard]] const Settings& settings() const { return settings_; }

  private:
    base::Error loadTrustedKeys(std::shared_ptr<const JwkSet>* keys);

    Settings settings_;
    mutable base::SharedMutex lock_;
    std::string jwksUri_;
    bool jwksUriValid_ = false;  // jwksUri_ passes IsValidTrustedIssuerURL
    std::optional<model::Rules> rules_;
    base::Context life_;
    base::CancelFunc cancel_;
    std::unique_ptr<jwksCache> cache_;
    std::unique_ptr<expiringTokenCache> tokenCache_;
    std::unique_ptr<HeaderMemo> headerMemo_;
    bool stopped_ = false;
};

/// A validator with its key cache and token cache (whose sweep task runs from now on).
std::shared_ptr<JwtValidator> NewJwtValidator(std::string jwksUri, std::optional<model::Rules> rules,
                                              const std::vector<Option>& options = {});

/// True when text parses as a URL whose scheme is "https".
bool IsValidTrustedIssuerURL(std::string_view text);

}  // namespace kelvane::jwt
