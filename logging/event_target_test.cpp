#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "logging/logger.h"
#include "platform/event_log.h"
#include "platform/journal.h"
#include "platform/testing/test_socket.h"

namespace kelvane::logging {
namespace {

using platform::testing::DatagramServer;

// Event log and journal are opened once per process; each test below opens one of them, and the failure
// cases run in processes of their own (death tests).

TEST(EventTargetTest, SyslogEntriesWithoutDebugAndIp) {
    DatagramServer daemon;
    platform::SetEventLogSocketPath(daemon.Path());
    SetLogLevel({LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error});
    SetTargetWindowsEventLogger("Kelvane");
    EXPECT_EQ(CurrentLogTarget(), LogTarget::WinEvt);

    std::string tag = "Kelvane[" + std::to_string(::getpid()) + "]: ";
    auto log = NewLogger("Main", LoggerDetails{"", "10.1.1.1"});
    struct Case {
        std::function<void()> log;
        std::string pri;
        std::string text;
    };
    std::vector<Case> cases = {
        {[&] { log->Info("hello"); }, "<30>", " [Main]" + std::string(13, ' ') + "hello"},
        {[&] {
             log->WarnDetailedf({"thing-1", "", ""}, "n=%d", 2);
         },
         "<28>", " [Main]" + std::string(13, ' ') + "[Thing:thing-1] n=2"},
        {[&] {
             log->ErrorDetailed({"thing-1", "corr-1", "1.2.3.4"}, "bad");
         },
         "<27>", " [Main]" + std::string(13, ' ') + "[Thing:thing-1] [CorrId:corr-1] bad"},
    };
    for (const auto& c : cases) {
        // Debug never reaches the event log: the next datagram is the one that follows it.
        log->Debug("not written");
        c.log();
        auto got = daemon.Recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->substr(0, 4), c.pri) << *got;
        auto at = got->find(tag);
        ASSERT_NE(at, std::string::npos) << *got;
        EXPECT_EQ(got->substr(at + tag.size()), c.text);
    }
    SetTargetConsole();
}

std::map<std::string, std::string> parseEntry(const std::string& datagram) {
    std::map<std::string, std::string> fields;
    std::size_t pos = 0;
    while (pos < datagram.size()) {
        auto eol = datagram.find('\n', pos);
        std::string line = datagram.substr(pos, eol - pos);
        auto eq = line.find('=');
        fields[line.substr(0, eq)] = line.substr(eq + 1);
        pos = eol + 1;
    }
    return fields;
}

TEST(EventTargetTest, JournalEntries) {
    DatagramServer journald;
    platform::SetJournalSocketPath(journald.Path());
    SetLogLevel({LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error});
    SetTargetJournalD("uplink", "Kelvane");
    EXPECT_EQ(CurrentLogTarget(), LogTarget::JournalD);

    struct Case {
        std::function<void()> log;
        std::map<std::string, std::string> want;
    };
    auto log = NewLogger("UplinkService");
    std::vector<Case> cases = {
        {[&] { log->Debug("d"); },
         {{"MESSAGE", "[UplinkService] d"},
          {"PRIORITY", "7"},
          {"SYSLOG_IDENTIFIER", "Kelvane"},
          {"UPLINK_UNIT", "UplinkService"}}},
        {[&] {
             log->ErrorDetailedf({"thing-1", "corr-1", "1.2.3.4"}, "failed: %s", "x");
         },
         {{"MESSAGE", "[UplinkService] [Thing:thing-1][IP:1.2.3.4][CorrId:corr-1]failed: x"},
          {"PRIORITY", "3"},
          {"SYSLOG_IDENTIFIER", "Kelvane"},
          {"UPLINK_UNIT", "UplinkService"},
          {"UPLINK_THING_ID", "thing-1"},
          {"UPLINK_IP", "1.2.3.4"},
          {"UPLINK_CORRELATION_ID", "corr-1"}}},
        {[&] { log->Warn("w"); },
         {{"MESSAGE", "[UplinkService] w"},
          {"PRIORITY", "4"},
          {"SYSLOG_IDENTIFIER", "Kelvane"},
          {"UPLINK_UNIT", "UplinkService"}}},
    };
    for (const auto& c : cases) {
        c.log();
        auto got = journald.Recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(parseEntry(*got), c.want) << *got;
    }
    SetTargetConsole();
}

TEST(EventTargetDeathTest, EndsTheProcessWhenNothingListens) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A path that cannot exist: the threadsafe death test re-runs this body in a child that exits without
    // destructors, so nothing may be created here.
    const std::string gone = "/nonexistent-kelvane-test/dgram.sock";
    EXPECT_EXIT(
        {
            platform::SetEventLogSocketPath(gone);
            SetTargetWindowsEventLogger("Kelvane");
        },
        ::testing::ExitedWithCode(1), "Failed to open eventlog. Err: dial unixgram .*: no such file or directory\n");
    EXPECT_EXIT(
        {
            platform::SetJournalSocketPath(gone);
            SetTargetJournalD("uplink", "Kelvane");
        },
        ::testing::ExitedWithCode(1), "Failed to open journal. Err: dial unixgram");
}

}  // namespace
}  // namespace kelvane::logging
