#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/shared_mutex.h"
#include "base/task.h"
#include "base/time.h"
#include "internal/jwt/token.h"

namespace kelvane::jwt {

/// Verified tokens by their text, each kept until its expiry but at most maxStoreDuration; a token without
/// expiry is never returned. A sweep task removes expired entries every sweep interval until `Stop`.
class expiringTokenCache {
  public:
    expiringTokenCache(base::ClockPtr clock, base::Duration maxStoreDuration, base::Duration sweep);
    ~expiringTokenCache();

    /// The stored token when it has not expired; null otherwise.
    [[nodiscard]] std::shared_ptr<const ParsedToken> Get(std::string_view token) const;
    void Set(std::string_view token, std::shared_ptr<const ParsedToken> parsed);
    void Clear();
    /// Ends the sweep task and waits for it; later calls do nothing.
    void Stop();
    [[nodiscard]] std::size_t Size() const;

  private:
    struct storedToken {
        base::Time Expires;
        std::shared_ptr<const ParsedToken> Token;
    };
    void sweep();
    struct textHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    base::ClockPtr clock_;
    base::Duration maxStoreDuration_;
    mutable base::SharedMutex mutex_;
    std::unordered_map<std::string, storedToken, textHash, std::equal_to<>> cache_;
    base::Chan<std::shared_ptr<base::Chan<base::Unit>>> done_;
    std::unique_ptr<base::Ticker> ticker_;
    base::WaitGroup wg_;
    bool stopped_ = false;
};

}  // namespace kelvane::jwt
