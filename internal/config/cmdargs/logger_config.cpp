#include "base/sprintf.h"
#include "internal/config/cmdargs/cmdargs.h"
#include "logging/logger.h"

namespace kelvane::cmdargs {

base::Error InitLoggerFromConfig(const CmdArgsConfig& cfg) {
    std::vector<logging::LogLevel> levels;
    const std::string levelText = cfg.LogLevel();
    if (levelText.empty()) {
        levels = {logging::LogLevel::Debug, logging::LogLevel::Info, logging::LogLevel::Warn, logging::LogLevel::Error};
    } else {
        // Names must match exactly; anything else (also a name with blanks around it) enables nothing.
        std::size_t pos = 0;
        while (pos <= levelText.size()) {
            std::size_t end = levelText.find(',', pos);
            if (end == std::string::npos) {
                end = levelText.size();
            }
            levels.push_back(logging::LogLevelFromString(std::string_view(levelText).substr(pos, end - pos)));
            pos = end + 1;
        }
    }
    logging::SetLogLevel(levels);

    const std::string target = cfg.GetLoggerType();
    if (target == "CONSOLE") {
        logging::SetTargetConsole();
    } else if (target == "JOURNAL_D") {
        logging::SetTargetJournalD("uplink", "Kelvane");
    } else if (target == "WIN_EVT") {
        logging::SetTargetWindowsEventLogger("Kelvane");
    } else if (target == "FILE") {
        logging::SetTargetFile(cfg.LogFile(), cfg.LogFileSizeMB(), cfg.LogFileCount());
    } else {
        return base::Errorf("Unable to set log target %s", logging::LogTargetFromString(target).String());
    }

    logging::SetFilterPatternThingIds(cfg.LogFilterThings());
    logging::SetFilterPatternUnits(cfg.LogFilterUnits());
    return {};
}

}  // namespace kelvane::cmdargs
