#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"

namespace kelvane::handler::testing {

/// Collects every console line of the process while it lives (all levels on), then restores the console.
class LogCapture {
  public:
    LogCapture() {
        logging::SetLogLevel(
            {logging::LogLevel::Debug, logging::LogLevel::Info, logging::LogLevel::Warn, logging::LogLevel::Error});
        logging::SetTargetConsole([this](std::string_view line) {
            {
                std::lock_guard lock(mu_);
                lines_.emplace_back(line);
            }
            cv_.notify_all();
        });
    }
    ~LogCapture() { logging::SetTargetConsole(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<std::string> Lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    [[nodiscard]] std::string All() const {
        std::string out;
        for (const auto& l : Lines()) {
            out += l;
            out += '\n';
        }
        return out;
    }
    /// Lines that contain text.
    [[nodiscard]] int Count(std::string_view text) const {
        int n = 0;
        for (const auto& l : Lines()) {
            n += l.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    [[nodiscard]] bool Has(std::string_view text) const { return Count(text) > 0; }
    /// Waits until a line contains text; false after timeout.
    bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines_) {
                if (l.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }
    void Clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace kelvane::handler::testing
