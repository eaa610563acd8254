#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/condition.h"
#include "logging/logger.h"

namespace kelvane::logging {

/// A test helper: collects every line written to the console target while it lives, then restores the
/// console. Levels and filters are left as they are. Thread safe.
class ConsoleCapture {
  public:
    ConsoleCapture() {
        SetTargetConsole([this](std::string_view line) {
            {
                std::lock_guard lock(mu_);
                lines_.emplace_back(line);
            }
            cv_.NotifyAll();
        });
    }
    ~ConsoleCapture() { SetTargetConsole(); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    [[nodiscard]] std::vector<std::string> Lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    /// The lines as the console would have shown them, one after the other.
    [[nodiscard]] std::string All() const {
        std::string out;
        for (const auto& l : Lines()) {
            out += l;
        }
        return out;
    }
    /// The number of lines that contain text.
    [[nodiscard]] int Count(std::string_view text) const {
        std::lock_guard lock(mu_);
        return countLocked(text);
    }
    [[nodiscard]] bool Has(std::string_view text) const { return Count(text) > 0; }
    void Clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }
    /// Waits until a line contains text; false after the time-out.
    bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.WaitFor(lock, timeout, [&] { return countLocked(text) > 0; });
    }

  private:
    [[nodiscard]] int countLocked(std::string_view text) const {
        int n = 0;
        for (const auto& l : lines_) {
            n += l.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    mutable std::mutex mu_;
    base::Condition cv_;
    std::vector<std::string> lines_;
};

}  // namespace kelvane::logging
