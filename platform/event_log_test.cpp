#include "platform/event_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/testing/test_socket.h"

namespace kelvane::platform {
namespace {

EventLog::Options fixedOptions(const std::string& path) {
    EventLog::Options o;
    o.socketPath = path;
    o.now = [] { return base::Time::Date(2025, 3, 1, 10, 15, 30, 0, 3600); };
    return o;
}

TEST(EventLogTest, EntriesAreSyslogDatagrams) {
    testing::DatagramServer daemon;
    auto log = EventLog::Open("Kelvane", fixedOptions(daemon.Path()));
    ASSERT_TRUE(log.ok()) << log.error().Text();
    std::string pid = std::to_string(::getpid());
    struct Case {
        EventType type;
        std::string text;
        std::string want;
    };
    std::vector<Case> cases = {
        {EventType::Information, "hello", "<30>Mar  1 10:15:30 Kelvane[" + pid + "]: hello"},
        {EventType::Warning, "careful", "<28>Mar  1 10:15:30 Kelvane[" + pid + "]: careful"},
        {EventType::Error, "two\nlines", "<27>Mar  1 10:15:30 Kelvane[" + pid + "]: two\nlines"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE((*log)->Report(c.type, 1, c.text));
        auto got = daemon.Recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want);
    }
}

TEST(EventLogTest, OpenFailsWithoutADaemon) {
    testing::DatagramServer daemon;
    daemon.Unbind();
    auto log = EventLog::Open("Kelvane", fixedOptions(daemon.Path()));
    ASSERT_FALSE(log.ok());
    EXPECT_NE(log.error().Text().find("no such file or directory"), std::string::npos) << log.error().Text();
}

TEST(EventLogTest, ReconnectsAfterTheDaemonRestarts) {
    testing::DatagramServer daemon;
    auto log = EventLog::Open("Kelvane", fixedOptions(daemon.Path()));
    ASSERT_TRUE(log.ok());
    daemon.Unbind();
    EXPECT_TRUE((*log)->Report(EventType::Information, 1, "lost"));
    ASSERT_TRUE(daemon.Bind());
    ASSERT_FALSE((*log)->Report(EventType::Information, 1, "back"));
    auto got = daemon.Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(got->find("]: back"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::platform
