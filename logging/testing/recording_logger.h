#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace kelvane::logging {

/// A test double of `Logger` that keeps every message instead of writing it (no mask, no filters).
/// Thread safe.
class RecordingLogger : public Logger {
  public:
    struct Entry {
        LogLevel level;
        AdditionalLogInfo info;
        std::string text;
    };

    void Log(LogLevel level, const AdditionalLogInfo& info, const MessageFn& text) const override {
        std::string t = text();
        std::lock_guard lock(mu_);
        entries_.push_back({level, info, std::move(t)});
    }

    /// A copy of the messages so far.
    [[nodiscard]] std::vector<Entry> Entries() const {
        std::lock_guard lock(mu_);
        return entries_;
    }
    /// Every message so far as its level's prefix followed by its text ("Error: disk gone").
    [[nodiscard]] std::vector<std::string> Lines() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        out.reserve(entries_.size());
        for (const auto& e : entries_) {
            out.push_back(std::string(e.level.Prefix()) + e.text);
        }
        return out;
    }
    /// The texts of the messages of one level.
    [[nodiscard]] std::vector<std::string> Texts(LogLevel level) const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& e : entries_) {
            if (e.level == level) {
                out.push_back(e.text);
            }
        }
        return out;
    }

  private:
    mutable std::mutex mu_;
    mutable std::vector<Entry> entries_;
};

}  // namespace kelvane::logging
