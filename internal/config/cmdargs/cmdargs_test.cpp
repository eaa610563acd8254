#include "internal/config/cmdargs/cmdargs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "base/testing/files.h"
#include "logging/logger.h"
#include "platform/testing/test_env.h"

namespace kelvane::cmdargs {
namespace {

// Resolves "./x" against a fixed folder so that the resolution is visible.
CmdArgsConfig newConfig() {
    CmdArgsConfig cfg([](std::string_view p) { return "/app/" + std::string(p.substr(2)); }, "/data/ORMELIX/Kelvane");
    cfg.DefineOptions();
    return cfg;
}

std::string targetsText(const TargetMap& m) {
    std::string out;
    for (const auto& [k, v] : m) {
        out += k + "=" + v.String() + ";";
    }
    return out;
}

TEST(CmdArgsTest, DefaultsAndHelpTexts) {
    auto cfg = newConfig();
    ASSERT_FALSE(cfg.ParseCommandLine({}));
    const auto& fs = cfg.Flags();
    EXPECT_EQ(fs.GetString(kProgramData), "/data/ORMELIX/Kelvane");
    EXPECT_EQ(fs.GetString(kProgramCommon), "/data/ORMELIX/Kelvane");
    EXPECT_EQ(fs.GetString(kTargets), "map[]");
    EXPECT_EQ(fs.GetString(kMqttProtocol), "tcp");
    EXPECT_EQ(fs.GetInt(kMqttPort), 2883);
    EXPECT_EQ(fs.GetString(kMqttHost), "");
    EXPECT_EQ(cfg.GetLoggerType(), "CONSOLE");
    EXPECT_EQ(fs.GetString(kLogFile), "./log/uplink.log");
    EXPECT_EQ(cfg.LogFileSizeMB(), 25);
    EXPECT_EQ(cfg.LogFileCount(), 10);
    EXPECT_EQ(cfg.LogLevel(), "");
    EXPECT_EQ(cfg.LogFilterUnits(), "");
    EXPECT_EQ(cfg.LogFilterThings(), "");
    EXPECT_FALSE(cfg.DumpHttp());

    const std::string usage = fs.Usage();
    for (const char* text : {
             "  -log-target string\n    \tType of logger. Possible values: [CONSOLE JOURNAL_D WIN_EVT FILE] "
             "(default \"CONSOLE\")\n",
             "  -log-file string\n    \tPath of to log file. Only used if log-target is set to FILE (default "
             "\"./log/uplink.log\")\n",
             "  -log-level string\n    \tComma separated list of log levels. Log all if empty: "
             "DEBUG,INFO,WARNING,ERROR\n",
             "  -mqtt-port int\n    \tPort of the MQTT broker to connect to. (default 2883)\n",
             "  -targets string\n    \tTarget URLs for connector addresses requests. Use TOML tables at end of "
             "the config file such as:\n    \t[targets]\n    \tKXM = \"http://localhost:123\"\n    \tRDP = "
             "\"http://localhost:8080\" (default \"map[]\")\n",
             "  -http-dump\n    \tDump http request\n",
             "  -log-filter-units string\n    \tComma separated list of unit names which shall be logged. For "
             "example filter-units=UplinkService,UplinkFeature\n",
         }) {
        EXPECT_NE(usage.find(text), std::string::npos) << text << "\nin\n" << usage;
    }
}

TEST(CmdArgsTest, ConfigTomlSetsOptionsAndSkipsZeroValues) {
    auto cfg = newConfig();
    ASSERT_FALSE(cfg.ParseConfigTOML(R"(
mqtt-host = "localhost"
mqtt-port = 0
http-dump = false
log-level = ""
log-file-size = 7
log-file = "/var/log/k.log"
mqtt-protocol = 5

[targets]
RDP = "http://localhost:8080"
KXM = "http://localhost:123"
)"));
    ASSERT_FALSE(cfg.ParseCommandLine({}));
    const auto& fs = cfg.Flags();
    EXPECT_EQ(fs.GetString(kMqttHost), "localhost");
    EXPECT_EQ(fs.GetInt(kMqttPort), 2883);  // 0 is a zero value: the default stays
    EXPECT_FALSE(cfg.DumpHttp());
    EXPECT_EQ(cfg.LogFileSizeMB(), 7);
    EXPECT_EQ(cfg.LogFile(), "/var/log/k.log");   // absolute: unchanged
    EXPECT_EQ(fs.GetString(kMqttProtocol), "5");  // numbers are set from their text
    EXPECT_EQ(fs.GetString(kTargets), "map[KXM:http://localhost:123 RDP:http://localhost:8080]");
    ASSERT_FALSE(cfg.ParseTargets());
    EXPECT_EQ(targetsText(cfg.Targets()), "KXM=http://localhost:123;RDP=http://localhost:8080;");
}

TEST(CmdArgsTest, CommandLineOverridesConfigToml) {
    auto cfg = newConfig();
    ASSERT_FALSE(cfg.ParseConfigTOML("http-dump = true\nmqtt-port = 1883\nlog-target = \"FILE\"\n"));
    ASSERT_FALSE(cfg.ParseCommandLine({"-mqtt-port", "1884", "--http-dump=false"}));
    EXPECT_EQ(cfg.Flags().GetInt(kMqttPort), 1884);
    EXPECT_FALSE(cfg.DumpHttp());
    EXPECT_EQ(cfg.GetLoggerType(), "FILE");
}

TEST(CmdArgsTest, ConfigTomlErrors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mqtt-host = \"a\"\nbogus = 1\n", "unknown argument bogus in config file"},
        {"[other]\nx = 1\n", "unknown argument other in config file"},
        {"mqtt-port = \"abc\"\n", "failed to set parameter mqtt-port from config file. parse error"},
        {"mqtt-port = true\n", "failed to set parameter mqtt-port from config file. parse error"},
        {"mqtt-port = 1.5\n", "failed to set parameter mqtt-port from config file. parse error"},
        {"http-dump = 2\n", "failed to set parameter http-dump from config file. parse error"},
        {"http-dump = \"maybe\"\n", "failed to set parameter http-dump from config file. parse error"},
    };
    for (const auto& [content, message] : cases) {
        SCOPED_TRACE(content);
        auto cfg = newConfig();
        EXPECT_EQ(cfg.ParseConfigTOML(content).Text(), message);
    }
    auto cfg = newConfig();
    base::Error err = cfg.ParseConfigTOML("mqtt-host = \"a\"\nmqtt-port = = 3\n");
    EXPECT_EQ(err.Text().rfind("failed to parse TOML file. line 2, column ", 0), 0u) << err.Text();
    ASSERT_FALSE(err.Cause().IsNil());  // the parser's error is kept as the cause
    EXPECT_NE(err.Text().find(err.Cause().Text()), std::string::npos);
}

TEST(CmdArgsTest, ConfigTomlTextForms) {
    // Booleans, arrays and nested tables take their text form; a nested table sorts its keys too.
    auto cfg = newConfig();
    ASSERT_FALSE(cfg.ParseConfigTOML(
        "mqtt-host = true\nlog-level = [\"INFO\", 2]\nlog-filter-units = 2.5\n[targets]\nb = \"x:1\"\n"
        "a = { z = 1, y = \"q\" }\n"));
    ASSERT_FALSE(cfg.ParseCommandLine({}));
    EXPECT_EQ(cfg.Flags().GetString(kMqttHost), "true");
    EXPECT_EQ(cfg.LogLevel(), "[INFO 2]");
    EXPECT_EQ(cfg.LogFilterUnits(), "2.5");
    EXPECT_EQ(cfg.Flags().GetString(kTargets), "map[a:map[y:q z:1] b:x:1]");
}

TEST(CmdArgsTest, EmptyTargetsTableIsSkipped) {
    auto cfg = newConfig();
    ASSERT_FALSE(cfg.ParseConfigTOML("[targets]\n"));
    ASSERT_FALSE(cfg.ParseCommandLine({}));
    EXPECT_EQ(cfg.ParseTargets().Text(), "at least one target must be defined in the targets parameter");
}

TEST(TargetsTest, Parsing) {
    struct Case {
        std::string text;
        std::string want;  // targetsText, or the error text
    };
    const std::vector<Case> cases = {
        {"map[KXM:http://localhost:123 RDP:http://localhost:8080]",
         "KXM=http://localhost:123;RDP=http://localhost:8080;"},
        {"KXM:http://localhost:123", "KXM=http://localhost:123;"},
        {"  a:http://h:1   b:/relative  ", "a=http://h:1;b=/relative;"},
        {"a:http://one a:http://two", "a=http://two;"},
        {"map[]", "at least one target must be defined in the targets parameter"},
        {"", "at least one target must be defined in the targets parameter"},
        {"map[ ]", "at least one target must be defined in the targets parameter"},
        {"map[a:http://h/x y]", "unexpected target y. Expected format <targetName>:<url>"},
        {"noColon", "unexpected target noColon. Expected format <targetName>:<url>"},
        // A bracketed IPv6 host keeps its "]" unless the text is a map text.
        {"a:http://[::1]", "a=http://[::1];"},
        {"a:http://[::1]:8080 b:http://[::1]", "a=http://[::1]:8080;b=http://[::1];"},
        {"map[a:http://[::1]]", "a=http://[::1];"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = ParamTargetsCommandArgToObject(c.text);
        EXPECT_EQ(r ? targetsText(*r) : r.error().Text(), c.want);
    }
    auto bad = ParamTargetsCommandArgToObject("a:http://h:99999");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text().rfind("http://h:99999 is not a valid URL. ", 0), 0u) << bad.error().Text();
}

TEST(CmdArgsTest, MqttBrokerURL) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{"-mqtt-host=broker"}, "tcp://broker:2883"},
        {{"-mqtt-host=broker", "-mqtt-protocol=", "-mqtt-port=1"}, "tcp://broker:1"},
        {{"-mqtt-host=broker", "-mqtt-protocol=ssl", "-mqtt-port=65535"}, "ssl://broker:65535"},
        {{"-mqtt-host=::1"}, "tcp://[::1]:2883"},
        {{"-mqtt-host=broker", "-mqtt-port=0"}, "Invalid MQTT port"},
        {{"-mqtt-host=broker", "-mqtt-port=65536"}, "Invalid MQTT port"},
        {{"-mqtt-host=broker", "-mqtt-port=-1"}, "Invalid MQTT port"},
        {{"-mqtt-port=0"}, ""},  // no host: the port is not looked at
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto cfg = newConfig();
        ASSERT_FALSE(cfg.ParseCommandLine(c.args));
        auto url = cfg.GetMQTTBrokerURL();
        EXPECT_EQ(url ? *url : url.error().Text(), c.want);
    }
}

TEST(CmdArgsTest, PathResolution) {
    auto cfg = newConfig();
    ASSERT_FALSE(cfg.ParseCommandLine({"-program-data=./data", "-program-common=./common"}));
    EXPECT_EQ(cfg.LogFile(), "/app/log/uplink.log");
    EXPECT_EQ(cfg.ProgramData(), "/app/data");
    EXPECT_EQ(cfg.CommonData(), "./common");  // never resolved
    auto cfg2 = newConfig();
    ASSERT_FALSE(cfg2.ParseCommandLine({"-log-file=.", "-program-data=data"}));
    EXPECT_EQ(cfg2.LogFile(), ".");
    EXPECT_EQ(cfg2.ProgramData(), "data");
}

TEST(AppDirTest, Modes) {
    AppEnvironment console;
    EXPECT_EQ(AppDir("./config.toml", console), "./config.toml");

    AppEnvironment service;
    service.service = true;
    service.executable = "/opt/kelvane/bin/kelvane";
    EXPECT_EQ(AppDir("./config.toml", service), "/opt/kelvane/bin/config.toml");
    EXPECT_EQ(AppDir("./log/uplink.log", service), "/opt/kelvane/bin/log/uplink.log");

    AppEnvironment snap = service;
    snap.snap = true;
    snap.snapDir = "/snap/kelvane/42";
    EXPECT_EQ(AppDir("./config.toml", snap), "/snap/kelvane/config.toml");
}

TEST(DefaultProgramDataDirTest, FollowsTheAppDataLayer) {
    auto env = platform::testing::FakeEnv;
    EXPECT_EQ(DefaultProgramDataDir(env({{"APPDATA", "/roaming"}, {"HOME", "/home/u"}})), "/roaming/ORMELIX/Kelvane");
    EXPECT_EQ(DefaultProgramDataDir(env({{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}})), "/xdg/ORMELIX/Kelvane");
    EXPECT_EQ(DefaultProgramDataDir(env({{"HOME", "/home/u"}})), "/home/u/.local/share/ORMELIX/Kelvane");
    // No user folder at all (a service without HOME): an absolute system folder, never one relative to the
    // working directory.
    for (const auto& vars : std::vector<std::map<std::string, std::string>>{
             {}, {{"HOME", ""}, {"APPDATA", ""}}, {{"XDG_DATA_HOME", "relative/xdg"}}}) {
        EXPECT_EQ(DefaultProgramDataDir(env(vars)), "/var/lib/ORMELIX/Kelvane");
    }
}

class InitConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        logging::SetTargetConsole([this](std::string_view line) { lines_ += std::string(line); });
    }
    void TearDown() override {
        logging::SetTargetConsole();
        logging::SetLogLevel(
            {logging::LogLevel::Debug, logging::LogLevel::Info, logging::LogLevel::Warn, logging::LogLevel::Error});
        logging::SetFilterPatternUnits("");
    }
    std::string write(const std::string& content) {
        auto path = (dir_ / "config.toml").string();
        std::ofstream(path) << content;
        return path;
    }
    base::Error init(const std::vector<std::string>& args, const std::string& path) {
        cfg_ = std::make_unique<CmdArgsConfig>([](std::string_view p) { return std::string(p); }, "/data");
        out_.clear();
        return InitConfig(*cfg_, args, path, [this](std::string_view t) { out_ += std::string(t); });
    }

    testing::TempDir tmp_{"kelvane-cmdargs"};
    const std::filesystem::path dir_ = tmp_.Path();
    std::unique_ptr<CmdArgsConfig> cfg_;
    std::string out_;
    std::string lines_;
};

TEST_F(InitConfigTest, MissingFileUsesDefaultsAndStopsAtTheTargets) {
    auto path = (dir_ / "absent.toml").string();
    base::Error err = init({}, path);
    EXPECT_EQ(out_, "No config file found at " + path + ". open " + path + ": no such file or directory\n");
    EXPECT_EQ(err.Text(), "at least one target must be defined in the targets parameter");
}

TEST_F(InitConfigTest, UnreadableFileIsReportedAndIgnored) {
    base::Error err = init({"-targets", "a:http://h"}, dir_.string());
    EXPECT_EQ(out_, "No config file found at " + dir_.string() + ". read " + dir_.string() + ": is a directory\n");
    EXPECT_FALSE(err) << err.Text();
}

TEST_F(InitConfigTest, BadFileFailsWithItsPath) {
    for (const auto& [content, reason] : std::vector<std::pair<std::string, std::string>>{
             {"nope = 1\n", "unknown argument nope in config file"},
             {"mqtt-port = \"x\"\n", "failed to set parameter mqtt-port from config file. parse error"},
             {"[targets\n", "failed to parse TOML file. "},
         }) {
        SCOPED_TRACE(content);
        auto path = write(content);
        base::Error err = init({"-targets", "a:http://h"}, path);
        EXPECT_EQ(
            err.Text().rfind(std::string("Could not read config file ").append(path).append(". ").append(reason), 0),
            0u)
            << err.Text();
        EXPECT_EQ(out_, "");
    }
}

TEST_F(InitConfigTest, ValidFileConfiguresLoggingAndTargets) {
    auto path = write(
        "log-level = \"INFO, ERROR\"\nlog-filter-units = \"!Noisy\"\n[targets]\nKXM = \"http://localhost:123\"\n");
    ASSERT_FALSE(init({"-http-dump"}, path));
    // Init set a fresh console target; look at the lines from here on.
    logging::SetTargetConsole([this](std::string_view line) { lines_ += std::string(line); });
    EXPECT_TRUE(cfg_->DumpHttp());
    EXPECT_EQ(cfg_->Targets().size(), 1u);
    // "INFO, ERROR": the second piece has a blank, so only Info is on.
    EXPECT_EQ(logging::CurrentLogLevel(), logging::LogLevel::Info);
    auto quiet = logging::NewLogger("Noisy");
    auto loud = logging::NewLogger("Loud");
    quiet->Info("dropped");
    loud->Info("kept");
    loud->Error("dropped too");
    EXPECT_EQ(lines_.find("dropped"), std::string::npos) << lines_;
    EXPECT_NE(lines_.find("kept"), std::string::npos) << lines_;
}

TEST_F(InitConfigTest, UnknownLogTargetAndUsageErrors) {
    auto path = write("log-target = \"SYSLOG\"\n[targets]\nKXM = \"http://localhost:123\"\n");
    EXPECT_EQ(init({}, path).Text(), "Unable to set log target UNKNOWN");

    base::Error err = init({"-bogus"}, path);
    const auto* usage = base::As<flaghelper::UsageError>(err);
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(usage->ExitStatus(), 2);
    err = init({"-h"}, path);
    usage = base::As<flaghelper::UsageError>(err);
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(usage->ExitStatus(), 0);
}

}  // namespace
}  // namespace kelvane::cmdargs
