#pragma once

// What the validator's tests share: a realm over TLS, channel builders and a capture of every log line.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "internal/jwt/jwt.h"
#include "logging/logger.h"
#include "tools/testrealm/test_realm.h"

namespace kelvane::jwttest {

/// Every line written by any logger while it lives (the console target's lines).
class LogCapture {
  public:
    LogCapture() {
        logging::SetTargetConsole([this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { logging::SetTargetConsole(); }
    [[nodiscard]] std::vector<std::string> Lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    /// How many lines contain text.
    [[nodiscard]] int Count(std::string_view text) const {
        std::lock_guard lock(mu_);
        int n = 0;
        for (const auto& l : lines_) {
            n += l.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    void Clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

/// Polls cond for up to 10 s.
inline bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond()) {
            return true;
        }
        base::Sleep(std::chrono::milliseconds(10));
    }
    return cond();
}

inline model::Claim ClaimOf(std::string path, std::vector<std::string> values) {
    return model::Claim{std::move(path), std::move(values)};
}

/// A channel on target with the patterns, the claims and the role.
inline model::Channel ChannelOf(const std::string& target, std::vector<std::string> patterns,
                                std::vector<model::Claim> claims, model::AccessLevel role = {}, int limit = 0) {
    model::Channel c;
    c.Targets = model::Targets{{target, model::Target{model::Paths(patterns)}}};
    c.Claims = std::move(claims);
    c.Role = std::move(role);
    c.Limit = limit;
    return c;
}

/// A claim every minted token satisfies.
inline model::Claim AnySubject() { return ClaimOf("$.sub", {"user-1"}); }

}  // namespace kelvane::jwttest
