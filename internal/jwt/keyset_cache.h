#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "internal/jwt/jws.h"

namespace kelvane::jwt {

/// Fetches a key set from an https URL (on the process's shared transport).
using KeySetFetcher = std::function<base::Result<JwkSet>(const std::string& url)>;

/// Key sets by URL, fetched on first use and refreshed in the background: a task looks every refresh window
/// for sets whose last fetch is at least their minimum interval ago and fetches them again, while gets keep
/// returning the set they have. A failed refresh keeps the old set. Safe for concurrent use; the background
/// work ends when life ends or at `Stop`.
class jwksCache {
  public:
    jwksCache(base::Context life, base::ClockPtr clock, base::Duration refreshWindow, KeySetFetcher fetch);
    ~jwksCache();

    /// Registers url (refreshed at most every minRefresh); a registered url is registered again with the new
    /// interval.
    base::Error Register(const std::string& url, base::Duration minRefresh);
    [[nodiscard]] bool IsRegistered(const std::string& url) const;
    /// Forgets url and its set; "url %s is not registered" when unknown.
    base::Error Unregister(const std::string& url);
    /// The set of a registered url: the cached one, or on first use the result of a fetch, waited for until
    /// ctx ends (its error then). Concurrent first gets share one fetch. A failed fetch is tried again at the
    /// next get.
    base::Result<std::shared_ptr<const JwkSet>> Get(const base::Context& ctx, const std::string& url);
    /// The set of url when it is registered and was fetched; null otherwise. Never waits.
    [[nodiscard]] std::shared_ptr<const JwkSet> Cached(const std::string& url) const;
    /// Ends the refresh task and waits for it.
    void Stop();

  private:
    struct state;
    void refreshLoop();

    base::Context life_;
    base::Duration refreshWindow_;
    // Shared with the fetch tasks, which may outlive the cache by up to one fetch time-out.
    std::shared_ptr<state> st_;
    std::unique_ptr<base::Ticker> ticker_;
    base::Chan<base::Unit> stop_{0};
    base::WaitGroup wg_;
    bool stopped_ = false;
};

/// The default fetcher: GET on `http1::DefaultTransport` with the time-out, the extra roots and a body
/// limit; an answer other than 200 fails with "key set answer status %d". A fetch in flight ends when life
/// ends, so no fetch outlives the validator that owns it.
KeySetFetcher NewKeySetFetcher(base::Duration timeout, std::vector<net::X509Ptr> trustedRoots, std::size_t bodyLimit,
                               base::Context life = base::Context::Background());

}  // namespace kelvane::jwt
