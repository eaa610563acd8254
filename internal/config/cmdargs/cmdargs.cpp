#include "internal/config/cmdargs/cmdargs.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/check.h"
#include "base/sprintf.h"
#include "internal/utils/osutil/filepath.h"
#include "logging/logger.h"
#include "platform/read_file.h"
#include "platform/service_manager.h"
#include "utils/system/snap/snap.h"

namespace kelvane::cmdargs {

namespace {

std::string joinNames(const auto& names, std::string_view sep) {
    std::string out;
    for (std::string_view n : names) {
        if (!out.empty()) {
            out += sep;
        }
        out += n;
    }
    return out;
}

int clampInt(std::int64_t v) {
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

}  // namespace

AppEnvironment ProcessAppEnvironment() {
    AppEnvironment env;
    env.snap = snap::SnapEnvironment();
    env.snapDir = platform::ProcessGetenv("SNAP").value_or("");
    env.service = platform::IsService().value_or(false);
    env.executable = osutil::Executable().value_or("");
    return env;
}

std::string AppDir(std::string_view path, const AppEnvironment& env) {
    if (env.snap) {
        return osutil::JoinPath({osutil::DirName(env.snapDir), path});
    }
    if (!env.service) {
        return std::string(path);
    }
    return osutil::JoinPath({osutil::DirName(env.executable), path});
}

std::string AppDir(std::string_view path) { return AppDir(path, ProcessAppEnvironment()); }

std::string DefaultProgramDataDir(const platform::Getenv& getenv) {
    // Without a user folder (a system service started with no HOME) the data belongs to the system; the
    // unexpanded reference would name a folder under whatever the working directory is.
    std::string appData(kSystemDataDir);
    if (auto expanded = platform::ExpandEnvironmentStrings("%AppData%", getenv)) {
        appData = *expanded;
    }
    if (appData.empty()) {
        return "";
    }
    // The other platform doubles its backslash separators here; on this one a backslash is an ordinary
    // character of a name, so doubling it would name a different folder.
    return osutil::JoinPath({appData, "ORMELIX", "Kelvane"});
}

base::Result<TargetMap> ParamTargetsCommandArgToObject(std::string_view text) {
    // The closing "]" belongs to the map text only; without "map[" it ends a bracketed IPv6 host.
    if (text.substr(0, 4) == "map[") {
        text.remove_prefix(4);
        if (!text.empty() && text.back() == ']') {
            text.remove_suffix(1);
        }
    }
    TargetMap targets;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view piece = text.substr(pos, end - pos);
        pos = end + 1;
        if (piece.empty()) {
            continue;
        }
        std::size_t colon = piece.find(':');
        if (colon == std::string_view::npos) {
            return base::Errorf("unexpected target %s. Expected format <targetName>:<url>", piece);
        }
        std::string_view name = piece.substr(0, colon);
        std::string_view urlText = piece.substr(colon + 1);
        auto url = base::Url::Parse(urlText);
        if (!url) {
            return base::Errorf("%s is not a valid URL. %s", urlText, url.error());
        }
        targets.insert_or_assign(std::string(name), std::move(url).value());
    }
    if (targets.empty()) {
        return base::Error::New("at least one target must be defined in the targets parameter");
    }
    return targets;
}

CmdArgsConfig::CmdArgsConfig(std::function<std::string(std::string_view)> appDir)
    : CmdArgsConfig(std::move(appDir), DefaultProgramDataDir()) {}

CmdArgsConfig::CmdArgsConfig(std::function<std::string(std::string_view)> appDir, std::string defaultDataDir)
    : appDir_(std::move(appDir)), defaultDataDir_(std::move(defaultDataDir)) {
    if (!appDir_) {
        appDir_ = [](std::string_view p) { return AppDir(p); };
    }
}

void CmdArgsConfig::DefineOptions() {
    if (defined_) {
        return;
    }
    defined_ = true;
    flags_.String(kProgramData, defaultDataDir_,
                  "Keep empty for platform dependent default. Directory were dynamic program data (such as the "
                  "Database) are stored. Can be recovered in snap environment.");
    flags_.String(kProgramCommon, defaultDataDir_,
                  "Keep empty for platform dependent default. Directory were dynamic data that is common across "
                  "revisions is store. For example firmware files. Can not be recovered in snap environment.");
    flags_.String(kTargets, "map[]",
                  "Target URLs for connector addresses requests. Use TOML tables at end of the config file such "
                  "as:\n[targets]\nKXM = \"http://localhost:123\"\nRDP = \"http://localhost:8080\"");
    flags_.String(kMqttProtocol, "tcp", "Protocol for the MQTT connection");
    flags_.Int(kMqttPort, 2883, "Port of the MQTT broker to connect to.");
    flags_.String(kMqttHost, "", "Host where MQTT broker is listening.");
    flags_.String(kLogTarget, "CONSOLE",
                  "Type of logger. Possible values: [" + joinNames(logging::LogTargets, " ") + "]");
    flags_.String(kLogFile, "./log/uplink.log",
                  base::Sprintf("Path of to log file. Only used if log-target is set to %s", "FILE"));
    flags_.Int(kLogFileSize, 25, "Max file size for log files in megabyte");
    flags_.Int(kLogFileCount, 10, "Max number of log files before rotating");
    flags_.String(kLogLevel, "",
                  "Comma separated list of log levels. Log all if empty: " + joinNames(logging::LogLevels, ","));
    flags_.String(kLogFilterUnits, "",
                  "Comma separated list of unit names which shall be logged. For example "
                  "filter-units=UplinkService,UplinkFeature");
    flags_.Bool(kHttpDump, false, "Dump http request");
}

base::Error CmdArgsConfig::ParseCommandLine(const std::vector<std::string>& args) {
    DefineOptions();
    return flags_.Parse(args);
}

base::Error CmdArgsConfig::ParseTargets() {
    auto targets = ParamTargetsCommandArgToObject(flags_.GetString(kTargets));
    if (!targets) {
        return targets.error();
    }
    targets_ = std::move(targets).value();
    return {};
}

void CmdArgsConfig::checkParsed() const { KELVANE_CHECK(flags_.Parsed(), "Flags need to be parsed first"); }

std::string CmdArgsConfig::resolve(const std::string& path) const {
    if (path.size() > 1 && path.compare(0, 2, "./") == 0) {
        return appDir_(path);
    }
    return path;
}

std::string CmdArgsConfig::LogFile() const {
    checkParsed();
    return resolve(flags_.GetString(kLogFile));
}

std::string CmdArgsConfig::ProgramData() const {
    checkParsed();
    return resolve(flags_.GetString(kProgramData));
}

std::string CmdArgsConfig::CommonData() const {
    checkParsed();
    return flags_.GetString(kProgramCommon);
}

base::Result<std::string> CmdArgsConfig::GetMQTTBrokerURL() const {
    checkParsed();
    const std::string& host = flags_.GetString(kMqttHost);
    if (host.empty()) {
        return std::string();
    }
    std::int64_t port = flags_.GetInt(kMqttPort);
    if (port < 1 || port > 65535) {
        return base::Error::New("Invalid MQTT port");
    }
    std::string protocol = flags_.GetString(kMqttProtocol);
    if (protocol.empty()) {
        protocol = "tcp";
    }
    // A bare IPv6 address needs brackets, or its colons would read as the port separator.
    bool bareIPv6 = host.find(':') != std::string::npos && host.front() != '[';
    return base::Sprintf("%s://%s:%d", protocol, bareIPv6 ? "[" + host + "]" : host, port);
}

const TargetMap& CmdArgsConfig::Targets() const {
    checkParsed();
    return targets_;
}

bool CmdArgsConfig::DumpHttp() const {
    checkParsed();
    return flags_.GetBool(kHttpDump);
}

std::string CmdArgsConfig::GetLoggerType() const {
    checkParsed();
    return flags_.GetString(kLogTarget);
}

std::string CmdArgsConfig::LogLevel() const {
    checkParsed();
    return flags_.GetString(kLogLevel);
}

int CmdArgsConfig::LogFileSizeMB() const {
    checkParsed();
    return clampInt(flags_.GetInt(kLogFileSize));
}

int CmdArgsConfig::LogFileCount() const {
    checkParsed();
    return clampInt(flags_.GetInt(kLogFileCount));
}

std::string CmdArgsConfig::LogFilterThings() const {
    checkParsed();
    return "";
}

std::string CmdArgsConfig::LogFilterUnits() const {
    checkParsed();
    return flags_.GetString(kLogFilterUnits);
}

base::Error InitConfig(CmdArgsConfig& cfg, const std::vector<std::string>& args, const std::string& configPath,
                       const std::function<void(std::string_view)>& out) {
    cfg.DefineOptions();
    auto content = platform::ReadFile(configPath);
    if (!content) {
        out(base::Sprintf("No config file found at %s. %s\n", configPath, content.error()));
    } else if (auto err = cfg.ParseConfigTOML(*content)) {
        return base::Errorf("Could not read config file %s. %s", configPath, err);
    }
    if (auto err = cfg.ParseCommandLine(args)) {
        return err;
    }
    if (auto err = InitLoggerFromConfig(cfg)) {
        return err;
    }
    return cfg.ParseTargets();
}

CmdArgsConfig& Config() {
    static CmdArgsConfig* cfg = new CmdArgsConfig();
    return *cfg;
}

base::Error Init(const std::vector<std::string>& args) {
    return InitConfig(Config(), args, AppDir(kConfigFile), [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    });
}

}  // namespace kelvane::cmdargs
