#include "internal/jwt/token_cache.h"

#include <mutex>

#include "base/select.h"
#include "internal/jwt/log.h"

namespace kelvane::jwt {

expiringTokenCache::expiringTokenCache(base::ClockPtr clock, base::Duration maxStoreDuration, base::Duration sweep)
    : clock_(std::move(clock)), maxStoreDuration_(maxStoreDuration), ticker_(clock_->NewTicker(sweep)) {
    base::Go(wg_, [this] {
        for (bool running = true; running;) {
            base::Select()
                .Recv(ticker_->C(), [this](std::optional<base::Time>) { this->sweep(); })
                .Recv(done_,
                      [&](std::optional<std::shared_ptr<base::Chan<base::Unit>>> reply) {
                          log()->Info("Token cache finished");
                          if (reply && *reply) {
                              (*reply)->TrySend(base::Unit{});
                          }
                          ticker_->Stop();
                          running = false;
                      })
                .Wait();
        }
    });
}

expiringTokenCache::~expiringTokenCache() { Stop(); }

void expiringTokenCache::sweep() {
    const auto now = clock_->Now().point();
    std::unique_lock lock(mutex_);
    std::erase_if(cache_, [&](const auto& e) { return e.second.Expires.point() < now; });
}

std::shared_ptr<const ParsedToken> expiringTokenCache::Get(std::string_view token) const {
    const auto now = clock_->Now().point();
    std::shared_lock lock(mutex_);
    auto it = cache_.find(token);
    if (it == cache_.end() || it->second.Expires.IsZero() || it->second.Expires.point() < now) {
        return nullptr;
    }
    return it->second.Token;
}

void expiringTokenCache::Set(std::string_view token, std::shared_ptr<const ParsedToken> parsed) {
    storedToken st;
    if (parsed->expiry) {
        const base::Time latest = clock_->Now().Add(maxStoreDuration_);
        st.Expires = parsed->expiry->point() < latest.point() ? *parsed->expiry : latest;
    }
    st.Token = std::move(parsed);
    std::unique_lock lock(mutex_);
    cache_.insert_or_assign(std::string(token), std::move(st));
}

void expiringTokenCache::Clear() {
    log()->Info("Clear token cache");
    decltype(cache_) empty;
    std::unique_lock lock(mutex_);
    cache_.swap(empty);
}

void expiringTokenCache::Stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    auto reply = std::make_shared<base::Chan<base::Unit>>(1);
    done_.Send(reply);
    reply->Recv();
    wg_.Wait();
}

std::size_t expiringTokenCache::Size() const {
    std::shared_lock lock(mutex_);
    return cache_.size();
}

}  // namespace kelvane::jwt
