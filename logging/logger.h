#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/sprintf.h"
#include "base/time.h"
#include "platform/fallback_log.h"

namespace kelvane::logging {

/// A message level, one bit per level; a level mask is the OR of enabled levels.
class LogLevel {
  public:
    constexpr LogLevel() = default;
    constexpr explicit LogLevel(std::uint8_t bits) : bits_(bits) {}

    static const LogLevel Debug;  ///< 1, "DEBUG"
    static const LogLevel Info;   ///< 2, "INFO"
    static const LogLevel Warn;   ///< 4, "WARNING"
    static const LogLevel Error;  ///< 8, "ERROR"

    [[nodiscard]] constexpr std::uint8_t Bits() const { return bits_; }
    /// The 7-character line prefix ("Debug: ", " Info: ", " Warn: ", "Error: "), "?????: " for other values.
    [[nodiscard]] std::string_view Prefix() const;
    /// The 5-byte console colour sequence (ESC [90m, [36m, [93m, [91m); other values get ESC [36m.
    [[nodiscard]] std::string_view Color() const;
    /// The option name ("DEBUG", ...), empty for other values.
    [[nodiscard]] std::string_view Name() const;

    friend constexpr bool operator==(LogLevel a, LogLevel b) { return a.bits_ == b.bits_; }
    friend constexpr LogLevel operator|(LogLevel a, LogLevel b) { return LogLevel(a.bits_ | b.bits_); }

  private:
    std::uint8_t bits_ = 0;
};
inline constexpr LogLevel LogLevel::Debug{1};
inline constexpr LogLevel LogLevel::Info{2};
inline constexpr LogLevel LogLevel::Warn{4};
inline constexpr LogLevel LogLevel::Error{8};

/// The level names in option order.
inline constexpr std::array<std::string_view, 4> LogLevels = {"DEBUG", "INFO", "WARNING", "ERROR"};

/// The level of an exactly equal (case-sensitive) name; LogLevel(0) for any other text.
LogLevel LogLevelFromString(std::string_view text);

/// The selectable log targets, an index into `LogTargets`.
class LogTarget {
  public:
    constexpr LogTarget() = default;
    constexpr explicit LogTarget(int index) : index_(index) {}

    static const LogTarget Console;   ///< 0, "CONSOLE"
    static const LogTarget JournalD;  ///< 1, "JOURNAL_D"
    static const LogTarget WinEvt;    ///< 2, "WIN_EVT"
    static const LogTarget File;      ///< 3, "FILE"

    [[nodiscard]] constexpr int Index() const { return index_; }
    /// The target's name; "UNKNOWN" for an index outside `LogTargets`.
    [[nodiscard]] std::string String() const;

    friend constexpr bool operator==(LogTarget a, LogTarget b) { return a.index_ == b.index_; }

  private:
    int index_ = 0;
};
inline constexpr LogTarget LogTarget::Console{0};
inline constexpr LogTarget LogTarget::JournalD{1};
inline constexpr LogTarget LogTarget::WinEvt{2};
inline constexpr LogTarget LogTarget::File{3};

inline constexpr std::array<std::string_view, 4> LogTargets = {"CONSOLE", "JOURNAL_D", "WIN_EVT", "FILE"};

/// The target whose name is exactly text; LogTarget(-1) otherwise.
LogTarget LogTargetFromString(std::string_view text);

/// Details fixed on a logger.
struct LoggerDetails {
    std::string ThingID;
    std::string IP;
};

/// Details of one message; empty ThingID and IP are taken from the logger.
struct AdditionalLogInfo {
    std::string ThingID;
    std::string MessageCorrelationID;
    std::string IP;
};

/// A message text that is only produced when the message will be written. Refers to the callable it was made
/// from, so it must not outlive the call it is passed to.
class MessageFn {
  public:
    template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, MessageFn> && std::invocable<const F&>)
        MessageFn(const F& f)  // NOLINT(google-explicit-constructor)
        : obj_(&f), call_([](const void* o) -> std::string { return (*static_cast<const F*>(o))(); }) {}
    std::string operator()() const { return call_(obj_); }

  private:
    const void* obj_;
    std::string (*call_)(const void*);
};

/// A unit's logger. The sixteen operations format with `base::Sprint` (values) or `base::Sprintf` (format,
/// values) and hand the message to `Log`; the plain forms are the detailed ones with empty details. Thread safe.
/// Test doubles derive from it and override `Log`.
class Logger {
  public:
    virtual ~Logger() = default;

    template <typename... Args>
    void Debug(const Args&... values) const {
        Log(LogLevel::Debug, {}, [&] { return base::Sprint(values...); });
    }
    template <typename... Args>
    void DebugDetailed(const AdditionalLogInfo& info, const Args&... values) const {
        Log(LogLevel::Debug, info, [&] { return base::Sprint(values...); });
    }
    template <typename... Args>
    void DebugDetailedf(const AdditionalLogInfo& info, std::string_view format, const Args&... values) const {
        Log(LogLevel::Debug, info, [&] { return base::Sprintf(format, values...); });
    }
    template <typename... Args>
    void Debugf(std::string_view format, const Args&... values) const {
        Log(LogLevel::Debug, {}, [&] { return base::Sprintf(format, values...); });
    }

    template <typename... Args>
    void Error(const Args&... values) const {
        Log(LogLevel::Error, {}, [&] { return base::Sprint(values...); });
    }
    template <typename... Args>
    void ErrorDetailed(const AdditionalLogInfo& info, const Args&... values) const {
        Log(LogLevel::Error, info, [&] { return base::Sprint(values...); });
    }
    template <typename... Args>
    void ErrorDetailedf(const AdditionalLogInfo& info, std::string_view format, const Args&... values) const {
        Log(LogLevel::Error, info, [&] { return base::Sprintf(format, values...); });
    }
    template <typename... Args>
    void Errorf(std::string_view format, const Args&... values) const {
        Log(LogLevel::Error, {}, [&] { return base::Sprintf(format, values...); });
    }

    template <typename... Args>
    void Info(const Args&... values) const {
        Log(LogLevel::Info, {}, [&] { return base::Sprint(values...); });
    }
    template <typename... Args>
    void InfoDetailed(const AdditionalLogInfo& info, const Args&... values) const {
        Log(LogLevel::Info, info, [&] { return base::Sprint(values...); });
    }
    template <typename... Args>
    void InfoDetailedf(const AdditionalLogInfo& info, std::string_view format, const Args&... values) const {
        Log(LogLevel::Info, info, [&] { return base::Sprintf(format, values...); });
    }
    template <typename... Args>
    void Infof(std::string_view format, const Args&... values) const {
        Log(LogLevel::Info, {}, [&] { return base::Sprintf(format, values...); });
    }

    template <typename... Args>
    void Warn(const Args&... values) const {
        Log(LogLevel::Warn, {}, [&] { return base::Sprint(values...); });
    }
    template <typename... Args>
    void WarnDetailed(const AdditionalLogInfo& info, const Args&... values) const {
        Log(LogLevel::Warn, info, [&] { return base::Sprint(values...); });
    }
    template <typename... Args>
    void WarnDetailedf(const AdditionalLogInfo& info, std::string_view format, const Args&... values) const {
        Log(LogLevel::Warn, info, [&] { return base::Sprintf(format, values...); });
    }
    template <typename... Args>
    void Warnf(std::string_view format, const Args&... values) const {
        Log(LogLevel::Warn, {}, [&] { return base::Sprintf(format, values...); });
    }

    /// The core of every operation: applies the level mask and the filters, then writes `text()` to the
    /// current target. `text` is not called for a dropped message.
    virtual void Log(LogLevel level, const AdditionalLogInfo& info, const MessageFn& text) const = 0;
};

/// Loggers are shared, immutable and cheap to copy; packages keep one in a file-level variable.
using LoggerPtr = std::shared_ptr<const Logger>;

namespace detail {
LoggerPtr newLogger(std::string unit, const LoggerDetails* details);
}

/// A logger for unit; the first given `LoggerDetails`, if any, become its details. Creating one touches no
/// module state, so it is safe during static initialisation.
template <typename... Details>
requires(std::same_as<std::remove_cvref_t<Details>, LoggerDetails>&&...) LoggerPtr
    NewLogger(std::string unit, const Details&... details) {
    if constexpr (sizeof...(Details) == 0) {
        return detail::newLogger(std::move(unit), nullptr);
    } else {
        const LoggerDetails* all[] = {&details...};
        return detail::newLogger(std::move(unit), all[0]);
    }
}

/// The module's own logger, unit "Default" (never null).
const LoggerPtr& DefaultLogger();

/// Shortcuts that log on `DefaultLogger()`.
template <typename... Args>
void Debug(const Args&... values) {
    DefaultLogger()->Debug(values...);
}
template <typename... Args>
void Debugf(std::string_view format, const Args&... values) {
    DefaultLogger()->Debugf(format, values...);
}
template <typename... Args>
void Infof(std::string_view format, const Args&... values) {
    DefaultLogger()->Infof(format, values...);
}
template <typename... Args>
void Warn(const Args&... values) {
    DefaultLogger()->Warn(values...);
}
template <typename... Args>
void Error(const Args&... values) {
    DefaultLogger()->Error(values...);
}
template <typename... Args>
void Errorf(std::string_view format, const Args&... values) {
    DefaultLogger()->Errorf(format, values...);
}

/// The level mask becomes the OR of levels; an empty list silences all logging. Initially all four levels.
void SetLogLevel(const std::vector<LogLevel>& levels);
/// The current level mask.
LogLevel CurrentLogLevel();

/// Sets the unit filter from a pattern: comma-separated names, compared case-insensitively after trimming
/// blanks; a leading "!" makes it a deny list, otherwise it is an allow list; an empty pattern drops nothing.
void SetFilterPatternUnits(std::string_view pattern);
/// Sets the thing-id filter (same pattern rules). An allow list also drops messages without a thing id.
void SetFilterPatternThingIds(std::string_view pattern);

/// Receives one complete console line per call.
using ConsoleWriter = std::function<void(std::string_view)>;

/// Makes a new console target on standard output the current target (the initial target).
void SetTargetConsole();
/// A console target that hands each line to writer instead (tests, or another stream).
void SetTargetConsole(ConsoleWriter writer);

/// Makes a file target current. The first call creates the process-wide sink: a rotating file at path
/// (folder created now, lines appended, rotated beyond maxSizeMB megabytes, at most maxBackups old files
/// kept, 0 or less keeping none; maxSizeMB <= 0 means 25) behind a 4096-byte buffer that a background task
/// flushes every 25 ms. A file that cannot be opened now is reported on the fallback log and retried at every
/// flush. Later calls reuse that sink whatever they pass.
void SetTargetFile(const std::string& path, int maxSizeMB, int maxBackups);

/// Makes the event log current: syslog with identity serviceName (opened once per process); Debug is not
/// written. If the log cannot be opened the process ends through the fallback log with
/// "Failed to open eventlog. Err: %s\n" (exit status 1).
void SetTargetWindowsEventLogger(const std::string& serviceName);

/// Makes the journal current: native journal entries with identifier serviceName and fields named after
/// prefix ("<PREFIX>_UNIT", ...). Ends the process through the fallback log when the journal cannot be reached,
/// or, in a build without journal support, with "JournalD logging only possible on linux systems. Choose
/// another logger type".
void SetTargetJournalD(const std::string& prefix, const std::string& serviceName);

/// The kind of the current target.
LogTarget CurrentLogTarget();

/// Crash capture: logs what a regular file at path holds from the previous run on the "Panic" logger, then
/// truncates it and makes it the process's standard error (file descriptor 2). A content that did not reach
/// the log target (dropped by the unit filter or the level mask) or could not be read is kept, and the new
/// output is appended to it, so a later start logs both. Failures are logged on "Panic"
/// and start-up goes on. The returned action closes the file (it does nothing if the file could not be
/// opened); descriptor 2 keeps pointing at the file so that a crash during exit is still captured.
/// `platform::InstallCrashHandlers()` makes a fatal signal or std::terminate write its report there.
std::function<void()> RedirectStdErrToFile(const std::string& path);

/// Redirects the fallback log: each text it writes (with its date-and-time prefix and trailing line break) is
/// passed unchanged, as one value, to logFunc. An empty function restores standard error.
void SetFallbackLogTarget(std::function<void(std::string_view)> logFunc);

/// Writes buffered file lines to the file now. Call at an orderly exit; also registered with atexit when the
/// file sink is created. Safe to call without a file target.
void Flush();

/// The time printed in console and file lines, in its own offset (tests fix it); an empty function restores
/// the machine clock in the local zone. Also dates the rotated file names (in UTC).
void SetTimeSource(std::function<base::Time()> now);

/// The process-wide fallback log (see `platform::FallbackLogger`).
using FallbackLogger = platform::FallbackLogger;
inline FallbackLogger& FallbackLog() { return platform::FallbackLog(); }

}  // namespace kelvane::logging
