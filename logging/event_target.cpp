#include <cctype>
#include <memory>
#include <mutex>

#include "logging/logger.h"
#include "logging/target.h"
#include "platform/event_log.h"
#include "platform/fallback_log.h"
#if defined(__linux__)
#include "platform/journal.h"
#endif

namespace kelvane::logging {

namespace {

constexpr std::uint32_t kEventId = 1;

class eventLogger : public targetLogger {
  public:
    explicit eventLogger(platform::EventLog& log) : log_(log) {}

    void SendLog(std::string_view unit, const AdditionalLogInfo& details, LogLevel level,
                 std::string_view message) override {
        platform::EventType type = platform::EventType::Information;
        if (level == LogLevel::Debug) {
            return;
        }
        if (level == LogLevel::Warn) {
            type = platform::EventType::Warning;
        } else if (level == LogLevel::Error) {
            type = platform::EventType::Error;
        }
        std::string text = toConsoleTag(unit);
        if (!details.ThingID.empty()) {
            text.append("[Thing:").append(details.ThingID).append("] ");
        }
        if (!details.MessageCorrelationID.empty()) {
            text.append("[CorrId:").append(details.MessageCorrelationID).append("] ");
        }
        text.append(message);
        // Nowhere to report a lost entry: the fallback log may itself be redirected here.
        (void)log_.Report(type, kEventId, text);
    }

  private:
    platform::EventLog& log_;
};

std::once_flag eventLogOnce;
platform::EventLog* processEventLog = nullptr;

#if defined(__linux__)

std::string fieldPrefix(std::string_view prefix) {
    std::string out;
    for (char c : prefix) {
        auto u = static_cast<unsigned char>(c);
        out.push_back(std::isalnum(u) != 0 ? static_cast<char>(std::toupper(u)) : '_');
    }
    // A field name must start with a letter.
    while (!out.empty() && !(out.front() >= 'A' && out.front() <= 'Z')) {
        out.erase(0, 1);
    }
    return out.empty() ? std::string() : out + "_";
}

int journalPriority(LogLevel level) {
    if (level == LogLevel::Debug) {
        return 7;
    }
    if (level == LogLevel::Warn) {
        return 4;
    }
    if (level == LogLevel::Error) {
        return 3;
    }
    return 6;
}

class journaldLogger : public targetLogger {
  public:
    journaldLogger(platform::Journal& journal, const std::string& prefix, std::string identifier)
        : journal_(journal), prefix_(fieldPrefix(prefix)), identifier_(std::move(identifier)) {}

    void SendLog(std::string_view unit, const AdditionalLogInfo& details, LogLevel level,
                 std::string_view message) override {
        std::string text = "[";
        text.append(unit).append("] ");
        appendDetails(text, details);
        text.append(message);
        std::vector<platform::JournalField> fields;
        fields.push_back({"MESSAGE", std::move(text)});
        fields.push_back({"PRIORITY", std::to_string(journalPriority(level))});
        fields.push_back({"SYSLOG_IDENTIFIER", identifier_});
        fields.push_back({prefix_ + "UNIT", std::string(unit)});
        if (!details.ThingID.empty()) {
            fields.push_back({prefix_ + "THING_ID", details.ThingID});
        }
        if (!details.IP.empty()) {
            fields.push_back({prefix_ + "IP", details.IP});
        }
        if (!details.MessageCorrelationID.empty()) {
            fields.push_back({prefix_ + "CORRELATION_ID", details.MessageCorrelationID});
        }
        (void)journal_.Send(fields);
    }

  private:
    platform::Journal& journal_;
    std::string prefix_;
    std::string identifier_;
};

std::once_flag journalOnce;
platform::Journal* processJournal = nullptr;

#endif

}  // namespace

void SetTargetWindowsEventLogger(const std::string& serviceName) {
    base::Error openErr;
    std::call_once(eventLogOnce, [&] {
        auto log = platform::EventLog::Open(serviceName);
        if (!log.ok()) {
            openErr = log.error();
            return;
        }
        processEventLog = std::move(log).value().release();  // kept for the life of the process
    });
    if (processEventLog == nullptr) {
        if (!openErr) {
            openErr = base::Error::New("event log not open");
        }
        platform::FallbackLog().Fatalf("Failed to open eventlog. Err: %s\n", openErr.Text());
    }
    setTarget(std::make_shared<eventLogger>(*processEventLog), LogTarget::WinEvt);
}

void SetTargetJournalD(const std::string& prefix, const std::string& serviceName) {
#if defined(__linux__)
    base::Error openErr;
    std::call_once(journalOnce, [&] {
        auto journal = platform::Journal::Open();
        if (!journal.ok()) {
            openErr = journal.error();
            return;
        }
        processJournal = std::move(journal).value().release();  // kept for the life of the process
    });
    if (processJournal == nullptr) {
        if (!openErr) {
            openErr = base::Error::New("journal not open");
        }
        platform::FallbackLog().Fatalf("Failed to open journal. Err: %s\n", openErr.Text());
    }
    setTarget(std::make_shared<journaldLogger>(*processJournal, prefix, serviceName), LogTarget::JournalD);
#else
    (void)prefix;
    (void)serviceName;
    platform::FallbackLog().Fatal("JournalD logging only possible on linux systems. Choose another logger type");
#endif
}

}  // namespace kelvane::logging
