#pragma once

// Pieces shared by the targets of the logging module; not part of its public interface.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "logging/logger.h"

namespace kelvane::logging {

/// A log target: receives every message that passed the level mask and the filters.
class targetLogger {
  public:
    virtual ~targetLogger() = default;
    virtual void SendLog(std::string_view unit, const AdditionalLogInfo& details, LogLevel level,
                         std::string_view message) = 0;
};

/// Makes target the current one (under the write side of the target lock).
void setTarget(std::shared_ptr<targetLogger> target, LogTarget kind);

/// A unit or thing-id filter: lower-case names and whether they are denied or the only ones allowed.
struct filterPattern {
    std::vector<std::string> names;
    bool deny = false;

    /// True if a message with this name is dropped.
    [[nodiscard]] bool Drops(std::string_view name) const;
};
filterPattern parsePattern(std::string_view pattern);

/// The unit column: " [unit] " padded with blanks after the bracket to 20 characters, the unit cut to 16.
std::string toConsoleTag(std::string_view unit);
/// "[Thing:..]" "[IP:..]" "[CorrId:..]" for the non-empty details, nothing between them.
std::string detailsString(const AdditionalLogInfo& details);
void appendDetails(std::string& out, const AdditionalLogInfo& details);
void appendConsoleTag(std::string& out, std::string_view unit);

/// The time of a line (the time source setting).
base::Time lineTime();

/// Line buffers: new ones start with 1024 bytes of capacity; a buffer comes back empty.
class syncPoolBufPool {
  public:
    std::string Get();
    void Put(std::string buf);

  private:
    std::mutex mu_;
    std::vector<std::string> free_;
};

/// The logger of the crash capture, unit "Panic".
const LoggerPtr& panicLogger();

/// What a logger's `Log` does, for a logger of unit with details; true when the message reached the current
/// target, false when the level mask or a filter dropped it. For the crash capture, which must know.
bool logReached(std::string_view unit, const LoggerDetails& details, LogLevel level, const AdditionalLogInfo& info,
                const MessageFn& text);

}  // namespace kelvane::logging
