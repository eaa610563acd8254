#include "logging/logger.h"
#include "base/shared_mutex.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "base/ascii.h"
#include "logging/target.h"
#include "platform/fallback_log.h"
#include "platform/fd_write.h"

namespace kelvane::logging {

namespace {

constexpr std::size_t kUnitWidth = 16;
constexpr std::size_t kLineCapacity = 1024;
// A buffer that grew far beyond a normal line is not kept in the pool.
constexpr std::size_t kMaxPooledCapacity = std::size_t{64} * 1024;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

void append2(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + (v / 10) % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

/// Process-wide state; each filter has its own reader-writer lock, the level mask is atomic (every dropped
/// message reads it, from many tasks at once). Never destroyed, because tasks may log while the process exits.
struct moduleState {
    std::atomic<std::uint8_t> mask{0x0F};

    base::SharedMutex unitMu;
    filterPattern units;

    base::SharedMutex thingMu;
    filterPattern things;

    base::SharedMutex targetMu;
    std::shared_ptr<targetLogger> target;
    LogTarget kind = LogTarget::Console;

    base::SharedMutex timeMu;
    std::function<base::Time()> now;
};

class consoleLogger : public targetLogger {
  public:
    explicit consoleLogger(ConsoleWriter writer) : writer_(std::move(writer)) {}

    void SendLog(std::string_view unit, const AdditionalLogInfo& details, LogLevel level,
                 std::string_view message) override {
        std::string buf = pool_.Get();
        buf.append(level.Color());
        auto c = lineTime().Fields();
        append2(buf, c.hour);
        buf.push_back(':');
        append2(buf, c.minute);
        buf.push_back(':');
        append2(buf, c.second);
        buf.push_back('.');
        int ms = c.nanosecond / 1000000;
        buf.push_back(static_cast<char>('0' + ms / 100));
        append2(buf, ms % 100);
        appendConsoleTag(buf, unit);
        buf.append(level.Prefix());
        appendDetails(buf, details);
        buf.append(message);
        buf.push_back('\n');
        {
            std::lock_guard lock(mu_);
            if (writer_) {
                writer_(buf);
            } else {
                platform::WriteAllFd(STDOUT_FILENO, buf);
            }
        }
        pool_.Put(std::move(buf));
    }

  private:
    ConsoleWriter writer_;  // empty: standard output
    std::mutex mu_;
    syncPoolBufPool pool_;
};

moduleState& state() {
    static auto* s = [] {
        auto* st = new moduleState();
        st->target = std::make_shared<consoleLogger>(nullptr);
        return st;
    }();
    return *s;
}

class logger : public Logger {
  public:
    logger(std::string unit, LoggerDetails details) : unit_(std::move(unit)), details_(std::move(details)) {}

    void Log(LogLevel level, const AdditionalLogInfo& info, const MessageFn& text) const override {
        (void)logReached(unit_, details_, level, info, text);
    }

  private:
    std::string unit_;
    LoggerDetails details_;
};

}  // namespace

// --- levels and targets ---

std::string_view LogLevel::Prefix() const {
    switch (bits_) {
        case 1:
            return "Debug: ";
        case 2:
            return " Info: ";
        case 4:
            return " Warn: ";
        case 8:
            return "Error: ";
        default:
            return "?????: ";
    }
}

std::string_view LogLevel::Color() const {
    switch (bits_) {
        case 1:
            return "\x1b[90m";
        case 4:
            return "\x1b[93m";
        case 8:
            return "\x1b[91m";
        default:
            return "\x1b[36m";
    }
}

std::string_view LogLevel::Name() const {
    switch (bits_) {
        case 1:
            return LogLevels[0];
        case 2:
            return LogLevels[1];
        case 4:
            return LogLevels[2];
        case 8:
            return LogLevels[3];
        default:
            return {};
    }
}

LogLevel LogLevelFromString(std::string_view text) {
    for (std::size_t i = 0; i < LogLevels.size(); ++i) {
        if (LogLevels[i] == text) {
            return LogLevel(static_cast<std::uint8_t>(1U << i));
        }
    }
    return LogLevel(0);
}

std::string LogTarget::String() const {
    if (index_ < 0 || index_ >= static_cast<int>(LogTargets.size())) {
        return "UNKNOWN";
    }
    return std::string(LogTargets[static_cast<std::size_t>(index_)]);
}

LogTarget LogTargetFromString(std::string_view text) {
    for (std::size_t i = 0; i < LogTargets.size(); ++i) {
        if (LogTargets[i] == text) {
            return LogTarget(static_cast<int>(i));
        }
    }
    return LogTarget(-1);
}

// --- shared pieces ---

bool filterPattern::Drops(std::string_view name) const {
    if (names.empty()) {
        return false;
    }
    std::string lower = base::ToLowerAscii(name);
    bool listed = false;
    for (const auto& n : names) {
        if (n == lower) {
            listed = true;
            break;
        }
    }
    return deny ? listed : !listed;
}

filterPattern parsePattern(std::string_view pattern) {
    filterPattern f;
    bool first = true;
    while (true) {
        auto comma = pattern.find(',');
        std::string_view piece = pattern.substr(0, comma);
        if (first && !piece.empty() && piece.front() == '!') {
            f.deny = true;
            piece.remove_prefix(1);
        }
        first = false;
        std::string name = base::ToLowerAscii(trimBlanks(piece));
        if (!name.empty()) {
            f.names.push_back(std::move(name));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        pattern.remove_prefix(comma + 1);
    }
    return f;
}

void appendConsoleTag(std::string& out, std::string_view unit) {
    unit = trimBlanks(unit);
    out.append(" [");
    if (unit.size() > kUnitWidth) {
        out.append(unit.substr(0, kUnitWidth));
        out.append("] ");
    } else {
        out.append(unit);
        out.append("] ");
        out.append(kUnitWidth - unit.size(), ' ');
    }
}

std::string toConsoleTag(std::string_view unit) {
    std::string out;
    appendConsoleTag(out, unit);
    return out;
}

void appendDetails(std::string& out, const AdditionalLogInfo& details) {
    if (!details.ThingID.empty()) {
        out.append("[Thing:").append(details.ThingID).append("]");
    }
    if (!details.IP.empty()) {
        out.append("[IP:").append(details.IP).append("]");
    }
    if (!details.MessageCorrelationID.empty()) {
        out.append("[CorrId:").append(details.MessageCorrelationID).append("]");
    }
}

std::string detailsString(const AdditionalLogInfo& details) {
    std::string out;
    appendDetails(out, details);
    return out;
}

base::Time lineTime() {
    moduleState& st = state();
    {
        std::shared_lock lock(st.timeMu);
        if (st.now) {
            return st.now();
        }
    }
    return base::Time::Now().Local();
}

std::string syncPoolBufPool::Get() {
    {
        std::lock_guard lock(mu_);
        if (!free_.empty()) {
            std::string buf = std::move(free_.back());
            free_.pop_back();
            return buf;
        }
    }
    std::string buf;
    buf.reserve(kLineCapacity);
    return buf;
}

void syncPoolBufPool::Put(std::string buf) {
    if (buf.capacity() > kMaxPooledCapacity) {
        return;
    }
    buf.clear();
    std::lock_guard lock(mu_);
    free_.push_back(std::move(buf));
}

void setTarget(std::shared_ptr<targetLogger> target, LogTarget kind) {
    moduleState& st = state();
    std::unique_lock lock(st.targetMu);
    st.target = std::move(target);
    st.kind = kind;
}

bool logReached(std::string_view unit, const LoggerDetails& details, LogLevel level, const AdditionalLogInfo& info,
                const MessageFn& text) {
    moduleState& st = state();
    if ((st.mask.load(std::memory_order_relaxed) & level.Bits()) == 0) {
        return false;
    }
    AdditionalLogInfo merged = info;
    if (merged.IP.empty()) {
        merged.IP = details.IP;
    }
    if (merged.ThingID.empty()) {
        merged.ThingID = details.ThingID;
    }
    {
        std::shared_lock lock(st.unitMu);
        if (st.units.Drops(unit)) {
            return false;
        }
    }
    {
        std::shared_lock lock(st.thingMu);
        if (st.things.Drops(merged.ThingID)) {
            return false;
        }
    }
    // Formatted before taking the target lock: a value whose text form logs must not take it twice.
    std::string message = text();
    std::shared_lock lock(st.targetMu);
    st.target->SendLog(unit, merged, level, message);
    return true;
}

const LoggerPtr& panicLogger() {
    static const auto* log = new LoggerPtr(NewLogger("Panic"));
    return *log;
}

// --- public operations ---

LoggerPtr detail::newLogger(std::string unit, const LoggerDetails* details) {
    return std::make_shared<const logger>(std::move(unit), details != nullptr ? *details : LoggerDetails{});
}

const LoggerPtr& DefaultLogger() {
    static const auto* log = new LoggerPtr(NewLogger("Default"));
    return *log;
}

void SetLogLevel(const std::vector<LogLevel>& levels) {
    std::uint8_t mask = 0;
    for (LogLevel l : levels) {
        mask |= l.Bits();
    }
    state().mask.store(mask, std::memory_order_relaxed);
}

LogLevel CurrentLogLevel() { return LogLevel(state().mask.load(std::memory_order_relaxed)); }

void SetFilterPatternUnits(std::string_view pattern) {
    filterPattern f = parsePattern(pattern);
    moduleState& st = state();
    std::unique_lock lock(st.unitMu);
    st.units = std::move(f);
}

void SetFilterPatternThingIds(std::string_view pattern) {
    filterPattern f = parsePattern(pattern);
    moduleState& st = state();
    std::unique_lock lock(st.thingMu);
    st.things = std::move(f);
}

void SetTargetConsole() { setTarget(std::make_shared<consoleLogger>(nullptr), LogTarget::Console); }

void SetTargetConsole(ConsoleWriter writer) {
    setTarget(std::make_shared<consoleLogger>(std::move(writer)), LogTarget::Console);
}

LogTarget CurrentLogTarget() {
    moduleState& st = state();
    std::shared_lock lock(st.targetMu);
    return st.kind;
}

void SetFallbackLogTarget(std::function<void(std::string_view)> logFunc) {
    platform::FallbackLog().SetOutput(std::move(logFunc));
}

void SetTimeSource(std::function<base::Time()> now) {
    moduleState& st = state();
    std::unique_lock lock(st.timeMu);
    st.now = std::move(now);
}

}  // namespace kelvane::logging
