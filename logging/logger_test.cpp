#include "logging/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing/recording_logger.h"
#include "logging/target.h"

namespace kelvane::logging {
namespace {

const std::string kEsc = "\x1b";

// Captures console lines; logging state is reset for every test.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetTimeSource([] { return base::Time::Date(2025, 3, 1, 14, 3, 7, 125000000, 3600); });
        SetLogLevel({LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error});
        SetFilterPatternUnits("");
        SetFilterPatternThingIds("");
        SetTargetConsole([this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    void TearDown() override {
        SetTargetConsole();
        SetTimeSource({});
        SetFallbackLogTarget({});
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::vector<std::string> TakeLines() {
        std::lock_guard lock(mu_);
        return std::exchange(lines_, {});
    }

    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST_F(LoggerTest, ConsoleLinesByteForByte) {
    struct Case {
        std::string name;
        std::function<void()> log;
        std::string want;
    };
    auto main = NewLogger("Main");
    auto withDetails =
        NewLogger("ConnectHandler", LoggerDetails{"logger-thing", "10.0.0.7"}, LoggerDetails{"ignored", "ignored"});
    std::vector<Case> cases = {
        {"info without details", [&] { main->Info("started"); },
         kEsc + "[36m14:03:07.125 [Main]" + std::string(13, ' ') + " Info: started\n"},
        {"debug colour and prefix", [&] { main->Debugf("n=%d", 3); },
         kEsc + "[90m14:03:07.125 [Main]" + std::string(13, ' ') + "Debug: n=3\n"},
        {"warn colour and prefix", [&] { main->Warn("careful"); },
         kEsc + "[93m14:03:07.125 [Main]" + std::string(13, ' ') + " Warn: careful\n"},
        {"error colour and prefix", [&] { main->Errorf("failed: %v", base::Error::New("boom")); },
         kEsc + "[91m14:03:07.125 [Main]" + std::string(13, ' ') + "Error: failed: boom\n"},
        {"unit of exactly 16 characters has no fill", [] { NewLogger("SixteenCharsUnit")->Info("x"); },
         kEsc + "[36m14:03:07.125 [SixteenCharsUnit]" + std::string(1, ' ') + " Info: x\n"},
        {"unit of 17 characters is cut to 16", [] { NewLogger("SeventeenCharUnit")->Info("x"); },
         kEsc + "[36m14:03:07.125 [SeventeenCharUni]" + std::string(1, ' ') + " Info: x\n"},
        {"unit blanks are trimmed", [] { NewLogger("  OS ")->Info("x"); },
         kEsc + "[36m14:03:07.125 [OS]" + std::string(15, ' ') + " Info: x\n"},
        {"logger details", [&] { withDetails->Info("dial"); },
         kEsc + "[36m14:03:07.125 [ConnectHandler]" + std::string(3, ' ') +
             " Info: [Thing:logger-thing][IP:10.0.0.7]dial\n"},
        {"message thing id wins over the logger's, correlation id last",
         [&] {
             withDetails->WarnDetailedf({"msg-thing", "corr-1", ""}, "v=%s", "a");
         },
         kEsc + "[93m14:03:07.125 [ConnectHandler]" + std::string(3, ' ') +
             " Warn: [Thing:msg-thing][IP:10.0.0.7][CorrId:corr-1]v=a\n"},
        {"message ip wins",
         [&] {
             withDetails->ErrorDetailed({"", "", "192.168.1.1"}, "x");
         },
         kEsc + "[91m14:03:07.125 [ConnectHandler]" + std::string(3, ' ') +
             "Error: [Thing:logger-thing][IP:192.168.1.1]x\n"},
        {"default logger shortcuts", [] { Infof("%s!", "hi"); },
         kEsc + "[36m14:03:07.125 [Default]" + std::string(10, ' ') + " Info: hi!\n"},
    };
    for (const auto& c : cases) {
        c.log();
        auto got = TakeLines();
        ASSERT_EQ(got.size(), 1U) << c.name;
        EXPECT_EQ(got[0], c.want) << c.name;
    }
}

TEST_F(LoggerTest, UnitColumnIsAlwaysTwentyWide) {
    for (std::string unit : {"", "A", "Main", "Video Broker Dialler", "SixteenCharsUnit", "SeventeenCharUnit"}) {
        std::string tag = toConsoleTag(unit);
        EXPECT_EQ(tag.size(), 20U) << unit;
        EXPECT_EQ(tag.substr(0, 2), " [") << unit;
    }
    EXPECT_EQ(toConsoleTag("SixteenCharsUnit"), " [SixteenCharsUnit] ");
}

TEST_F(LoggerTest, PlainFormsJoinValuesByTheDefaultRule) {
    auto log = NewLogger("Main");
    struct Case {
        std::function<void()> log;
        std::string text;
    };
    std::vector<Case> cases = {
        {[&] { log->Info("count", 5); }, "count5"},
        {[&] { log->Info(1, 2); }, "1 2"},
        {[&] { log->Info("a", "b"); }, "ab"},
        {[&] { log->Info(1, "a", 2, 3); }, "1a2 3"},
        {[&] { log->InfoDetailed({}, true, 7); }, "true 7"},
        {[&] { log->Info(); }, ""},
    };
    for (const auto& c : cases) {
        c.log();
        auto got = TakeLines();
        ASSERT_EQ(got.size(), 1U) << c.text;
        EXPECT_EQ(got[0], kEsc + "[36m14:03:07.125 [Main]" + std::string(13, ' ') + " Info: " + c.text + "\n");
    }
}

TEST_F(LoggerTest, LevelMask) {
    struct Case {
        std::vector<LogLevel> levels;
        std::string written;  // first letters of the prefixes that get through
    };
    std::vector<Case> cases = {
        {{LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error}, "DIWE"},
        {{}, ""},
        {{LogLevel::Info, LogLevel::Error}, "IE"},
        {{LogLevel(0)}, ""},
        {{LogLevel::Warn, LogLevel::Warn}, "W"},
    };
    auto log = NewLogger("Main");
    for (const auto& c : cases) {
        SetLogLevel(c.levels);
        log->Debug("d");
        log->Info("i");
        log->Warn("w");
        log->Error("e");
        std::string written;
        for (const auto& line : TakeLines()) {
            written += line.substr(5 + 12 + 20, 7) == "Debug: " ? "D" : "";
            written += line.substr(5 + 12 + 20, 7) == " Info: " ? "I" : "";
            written += line.substr(5 + 12 + 20, 7) == " Warn: " ? "W" : "";
            written += line.substr(5 + 12 + 20, 7) == "Error: " ? "E" : "";
        }
        EXPECT_EQ(written, c.written) << c.written;
    }
    SetLogLevel({LogLevel::Info, LogLevel::Warn});
    EXPECT_EQ(CurrentLogLevel().Bits(), 6);
}

TEST_F(LoggerTest, DroppedMessagesAreNotFormatted) {
    struct Counted {
        std::atomic<int>* calls;
        [[nodiscard]] std::string String() const {
            ++*calls;
            return "counted";
        }
    };
    std::atomic<int> calls{0};
    auto log = NewLogger("Router");
    SetLogLevel({LogLevel::Info});
    log->Debug(Counted{&calls});
    SetLogLevel({LogLevel::Info, LogLevel::Debug});
    SetFilterPatternUnits("!router");
    log->Debugf("%v", Counted{&calls});
    EXPECT_EQ(calls.load(), 0);
    SetFilterPatternUnits("");
    log->Debug(Counted{&calls});
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(Lines().size(), 1U);
}

TEST_F(LoggerTest, UnitFilter) {
    struct Case {
        std::string pattern;
        std::string unit;
        bool written;
    };
    std::vector<Case> cases = {
        {"", "Main", true},
        {"!MqttClient", "MqttClient", false},
        {"!MqttClient", "MQTTCLIENT", false},
        {"!MqttClient", "Main", true},
        {"UplinkService,UplinkFeature", "UplinkService", true},
        {"UplinkService,UplinkFeature", "uplinkfeature", true},
        {"UplinkService,UplinkFeature", "Main", false},
        {" Main , ,Router ", "Router", true},
        {" Main , ,Router ", "OS", false},
        {"!", "Main", true},                // a deny list of nothing
        {",,", "Main", true},               // no names at all
        {"Main,!Router", "Router", false},  // only the first piece can make a deny list
        {"Main,!Router", "!router", true},
        {"! Main", "Main", false},
    };
    for (const auto& c : cases) {
        SetFilterPatternUnits(c.pattern);
        NewLogger(c.unit)->Info("x");
        EXPECT_EQ(TakeLines().size(), c.written ? 1U : 0U) << "pattern '" << c.pattern << "' unit " << c.unit;
    }
}

TEST_F(LoggerTest, ThingIdFilterUsesTheMergedThingId) {
    struct Case {
        std::string pattern;
        std::string loggerThing;
        std::string messageThing;
        bool written;
    };
    std::vector<Case> cases = {
        {"thing-1", "", "", false},  // an allow list drops messages without a thing id
        {"thing-1", "", "THING-1", true},
        {"thing-1", "thing-1", "", true},
        {"thing-1", "thing-1", "thing-2", false},  // the message's own id decides
        {"!thing-2", "thing-1", "thing-2", false},
        {"!thing-2", "", "", true},
    };
    for (const auto& c : cases) {
        SetFilterPatternThingIds(c.pattern);
        NewLogger("Main", LoggerDetails{c.loggerThing, ""})->InfoDetailed({c.messageThing, "", ""}, "x");
        EXPECT_EQ(TakeLines().size(), c.written ? 1U : 0U)
            << c.pattern << " logger=" << c.loggerThing << " message=" << c.messageThing;
    }
}

TEST(LogLevelTest, NamesPrefixesColours) {
    struct Case {
        LogLevel level;
        std::string_view prefix, color, name;
    };
    std::vector<Case> cases = {
        {LogLevel::Debug, "Debug: ", "\x1b[90m", "DEBUG"},  {LogLevel::Info, " Info: ", "\x1b[36m", "INFO"},
        {LogLevel::Warn, " Warn: ", "\x1b[93m", "WARNING"}, {LogLevel::Error, "Error: ", "\x1b[91m", "ERROR"},
        {LogLevel(3), "?????: ", "\x1b[36m", ""},           {LogLevel(0), "?????: ", "\x1b[36m", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.level.Prefix(), c.prefix);
        EXPECT_EQ(c.level.Color(), c.color);
        EXPECT_EQ(c.level.Name(), c.name);
        if (!c.name.empty()) {
            EXPECT_EQ(LogLevelFromString(c.name), c.level);
        }
    }
    for (std::string_view bad : {"info", " INFO", "INFO ", "WARN", ""}) {
        EXPECT_EQ(LogLevelFromString(bad).Bits(), 0) << bad;
    }
    EXPECT_EQ((std::vector<std::string_view>(LogLevels.begin(), LogLevels.end())),
              (std::vector<std::string_view>{"DEBUG", "INFO", "WARNING", "ERROR"}));
}

TEST(LogTargetTest, NamesAndIndexes) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(LogTargetFromString(LogTarget(i).String()).Index(), i);
    }
    EXPECT_EQ(LogTarget::File.String(), "FILE");
    EXPECT_EQ(LogTarget::JournalD.String(), "JOURNAL_D");
    EXPECT_EQ(LogTarget(4).String(), "UNKNOWN");
    EXPECT_EQ(LogTarget(-1).String(), "UNKNOWN");
    EXPECT_EQ(LogTargetFromString("file").Index(), -1);
    EXPECT_EQ(LogTargetFromString("").Index(), -1);
}

TEST_F(LoggerTest, ConcurrentTasksWriteWholeLines) {
    // A writer that appends byte by byte would interleave lines if the console did not serialise them.
    std::string out;
    SetTargetConsole([&out](std::string_view line) {
        for (char c : line) {
            out.push_back(c);
            if (c == ']') {
                std::this_thread::yield();
            }
        }
    });
    constexpr int kLines = 300;
    auto run = [](const std::string& unit) {
        auto log = NewLogger(unit);
        for (int i = 0; i < kLines; ++i) {
            log->Infof("line %d of %s", i, unit);
        }
    };
    std::thread a(run, "TaskA");
    std::thread b(run, "TaskB");
    a.join();
    b.join();
    SetTargetConsole();
    std::regex line(R"(\x1b\[36m14:03:07\.125 \[(Task[AB])\] {13}Info: line \d+ of (Task[AB]))");
    int count = 0;
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string l = out.substr(start, end - start);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        EXPECT_EQ(m[1], m[2]);
        ++count;
        start = end + 1;
    }
    EXPECT_EQ(count, 2 * kLines);
}

TEST_F(LoggerTest, FallbackLogRedirect) {
    auto fallback = NewLogger("FallbackLog");
    SetFallbackLogTarget([fallback](std::string_view text) { fallback->Debug(text); });
    FallbackLog().Printf("Error closing resource: %v", base::Error::New("bad fd"));
    FallbackLog().Print("already ends\n");
    auto got = TakeLines();
    ASSERT_EQ(got.size(), 2U);
    // The text keeps the fallback log's own date prefix and its line break.
    std::regex want(
        "\\x1b\\[90m14:03:07\\.125 \\[FallbackLog\\] {6}Debug: \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
        "(Error closing resource: bad fd|already ends)\n\n");
    EXPECT_TRUE(std::regex_match(got[0], want)) << got[0];
    EXPECT_TRUE(std::regex_match(got[1], want)) << got[1];
}

TEST_F(LoggerTest, ChangingTheTargetWhileLogging) {
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        auto log = NewLogger("Main");
        while (!stop) {
            log->Info("x");
        }
    });
    for (int i = 0; i < 200; ++i) {
        SetTargetConsole([](std::string_view) {});
    }
    stop = true;
    logger.join();
    EXPECT_EQ(CurrentLogTarget(), LogTarget::Console);
}

TEST(RecordingLoggerTest, KeepsLevelsDetailsAndTexts) {
    auto rec = std::make_shared<RecordingLogger>();
    LoggerPtr log = rec;
    log->Errorf("Error closing resource: %v", base::Error::New("x"));
    log->InfoDetailed({"thing", "corr", ""}, "a", 1);
    EXPECT_EQ(rec->Texts(LogLevel::Error), (std::vector<std::string>{"Error closing resource: x"}));
    auto entries = rec->Entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[1].level, LogLevel::Info);
    EXPECT_EQ(entries[1].info.MessageCorrelationID, "corr");
    EXPECT_EQ(entries[1].text, "a1");
}

}  // namespace
}  // namespace kelvane::logging
