#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/sprintf.h"

namespace kelvane::platform {

/// The process-wide fallback log: the place for texts that have no logger of their own (start-up failures,
/// helpers, platform components). Until an output is set it writes each text to standard error behind a local
/// date-and-time prefix ("2006/01/02 15:04:05 "); a text always ends with one line break. Thread safe; one
/// output call per text.
class FallbackLogger {
  public:
    /// Receives each complete text, prefix and trailing line break included.
    using Output = std::function<void(std::string_view)>;

    /// Values joined by the default rule (`base::Sprint`).
    template <typename... Args>
    void Print(const Args&... values) {
        Write(base::Sprint(values...));
    }
    /// printf-style (`base::Sprintf`).
    template <typename... Args>
    void Printf(std::string_view format, const Args&... values) {
        Write(base::Sprintf(format, values...));
    }
    /// Like `Printf`, then ends the process with exit status 1 (exit handlers run, so a file log is flushed).
    template <typename... Args>
    [[noreturn]] void Fatalf(std::string_view format, const Args&... values) {
        Write(base::Sprintf(format, values...));
        exitProcess();
    }
    /// Like `Print`, then ends the process with exit status 1.
    template <typename... Args>
    [[noreturn]] void Fatal(const Args&... values) {
        Write(base::Sprint(values...));
        exitProcess();
    }

    /// Adds the prefix and a missing line break and passes the text to the output.
    void Write(std::string_view text);

    /// Replaces the output; an empty function restores standard error.
    void SetOutput(Output out);

  private:
    [[noreturn]] static void exitProcess();

    std::mutex mu_;
    Output out_;
};

/// The one fallback log of the process (never destroyed, usable during static initialisation and exit).
FallbackLogger& FallbackLog();

}  // namespace kelvane::platform
