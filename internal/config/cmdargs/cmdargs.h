#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "platform/environment.h"
#include "utils/flaghelper/flagset.h"

namespace kelvane::cmdargs {

/// Option names, used on the command line and as config.toml keys.
inline constexpr const char* kProgramData = "program-data";
inline constexpr const char* kProgramCommon = "program-common";
inline constexpr const char* kTargets = "targets";
inline constexpr const char* kMqttProtocol = "mqtt-protocol";
inline constexpr const char* kMqttPort = "mqtt-port";
inline constexpr const char* kMqttHost = "mqtt-host";
inline constexpr const char* kLogTarget = "log-target";
inline constexpr const char* kLogFile = "log-file";
inline constexpr const char* kLogFileSize = "log-file-size";
inline constexpr const char* kLogFileCount = "log-file-count";
inline constexpr const char* kLogLevel = "log-level";
inline constexpr const char* kLogFilterUnits = "log-filter-units";
inline constexpr const char* kHttpDump = "http-dump";

/// The configuration file, relative to `AppDir`.
inline constexpr const char* kConfigFile = "./config.toml";

/// Parsed local targets: target name to URL.
using TargetMap = std::map<std::string, base::Url>;

/// What `AppDir` depends on.
struct AppEnvironment {
    bool snap = false;
    std::string snapDir;  ///< $SNAP
    bool service = false;
    std::string executable;  ///< absolute path of the running program
};

/// The environment of this process (snap detection, service detection, executable path). A service
/// detection that fails counts as console mode here; the entry reports that failure itself.
AppEnvironment ProcessAppEnvironment();

/// Resolves path for the program: in a snap, against the folder that contains $SNAP; in console mode,
/// unchanged (relative to the working directory); in service mode, against the executable's folder.
/// Resolved paths are cleaned (a leading "./" disappears).
std::string AppDir(std::string_view path, const AppEnvironment& env);
/// `AppDir` with `ProcessAppEnvironment()`.
std::string AppDir(std::string_view path);

/// The folder that stands for "%AppData%" when no user folder is known (APPDATA, XDG_DATA_HOME and HOME unset).
inline constexpr std::string_view kSystemDataDir = "/var/lib";

/// The default of program-data and program-common: "%AppData%" expanded (`kSystemDataDir` if that fails)
/// joined with "ORMELIX" and "Kelvane"; empty if the expansion is empty.
std::string DefaultProgramDataDir(const platform::Getenv& getenv = platform::ProcessGetenv);

/// Parses the targets option: an optional "map[" ... "]" around blank-separated NAME:URL pieces. Fails with
/// "unexpected target %s. Expected format <targetName>:<url>", "%s is not a valid URL. %s" or, for no
/// target at all, "at least one target must be defined in the targets parameter". A later piece with the
/// same name replaces an earlier one.
base::Result<TargetMap> ParamTargetsCommandArgToObject(std::string_view text);

/// The options of the program and their accessors. Define, parse and read from one task at start-up;
/// afterwards the accessors may be read from any task. Using an accessor before the command line was
/// parsed is a programming fault and ends the process with "Flags need to be parsed first".
class CmdArgsConfig {
  public:
    /// appDir resolves relative option paths (`AppDir` of the process by default); defaultDataDir is the
    /// default of program-data and program-common (`DefaultProgramDataDir()` by default).
    explicit CmdArgsConfig(std::function<std::string(std::string_view)> appDir = {});
    CmdArgsConfig(std::function<std::string(std::string_view)> appDir, std::string defaultDataDir);

    /// Defines the options of the table (once; later calls do nothing).
    void DefineOptions();

    /// Applies a config.toml document: every top-level key must be an option; zero values (false, 0, empty
    /// text, empty table) are skipped; other values are set from their text form as on the command line,
    /// a table as "map[k:v k:v]" sorted by key. Errors: "failed to parse TOML file. %w", "unknown argument %s
    /// in config file", "failed to set parameter %s from config file. %w". Stops at the first failure.
    base::Error ParseConfigTOML(std::string_view content);

    /// Parses command-line arguments (without the program name). A bad option or a help request gives a
    /// `flaghelper::UsageError` (exit status 2 or 0, text for standard error).
    base::Error ParseCommandLine(const std::vector<std::string>& args);

    /// Parses the targets option into `Targets()`; the errors of `ParamTargetsCommandArgToObject`.
    base::Error ParseTargets();

    /// The log-file option; a value longer than one character that begins with "./" is resolved by appDir.
    [[nodiscard]] std::string LogFile() const;
    /// The program-data option, resolved like `LogFile()`.
    [[nodiscard]] std::string ProgramData() const;
    /// The program-common option as given (never resolved).
    [[nodiscard]] std::string CommonData() const;
    /// "PROTOCOL://HOST:PORT" (protocol "tcp" when empty, an IPv6 host in brackets), or empty when no
    /// mqtt-host is set. Fails with "Invalid MQTT port" for a port outside 1 to 65535; the caller ends the
    /// process with exit status 1.
    [[nodiscard]] base::Result<std::string> GetMQTTBrokerURL() const;
    /// The parsed targets (empty until `ParseTargets` succeeded).
    [[nodiscard]] const TargetMap& Targets() const;
    [[nodiscard]] bool DumpHttp() const;
    [[nodiscard]] std::string GetLoggerType() const;
    [[nodiscard]] std::string LogLevel() const;
    /// log-file-size in megabytes, limited to the range of int.
    [[nodiscard]] int LogFileSizeMB() const;
    /// log-file-count, limited to the range of int.
    [[nodiscard]] int LogFileCount() const;
    /// Always empty: there is no option for a thing-id filter.
    [[nodiscard]] std::string LogFilterThings() const;
    [[nodiscard]] std::string LogFilterUnits() const;

    [[nodiscard]] const flaghelper::FlagSet& Flags() const { return flags_; }

  private:
    void checkParsed() const;
    [[nodiscard]] std::string resolve(const std::string& path) const;

    std::function<std::string(std::string_view)> appDir_;
    std::string defaultDataDir_;
    flaghelper::FlagSet flags_{"kelvane"};
    bool defined_ = false;
    TargetMap targets_;
};

/// Configures logging from the options: levels, target ("CONSOLE", "JOURNAL_D", "WIN_EVT", "FILE"), no
/// thing-id filter, the unit filter. An unknown target fails with "Unable to set log target %s" naming
/// the unknown target ("UNKNOWN").
base::Error InitLoggerFromConfig(const CmdArgsConfig& cfg);

/// Start-up: defines the options, applies the configuration file at configPath (a missing or unreadable
/// file prints "No config file found at %s. %s" and a line break to out and continues with the defaults;
/// a bad one fails with "Could not read config file %s. %s"), parses args, configures logging and parses
/// the targets. A `flaghelper::UsageError` in the result asks for its text on standard error and its exit
/// status; any other error is a start-up failure (exit status 1).
base::Error InitConfig(CmdArgsConfig& cfg, const std::vector<std::string>& args, const std::string& configPath,
                       const std::function<void(std::string_view)>& out);

/// The process-wide configuration.
CmdArgsConfig& Config();

/// `InitConfig` of `Config()` with `AppDir("./config.toml")` and standard output.
base::Error Init(const std::vector<std::string>& args);

}  // namespace kelvane::cmdargs
