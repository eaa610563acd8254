// A process that logs to a file the way the program does in file mode, for the crash-capture test:
//   crash_child <log file> start|abort|segv|throw [unit filter] [level]
// "start" starts, logs one line and ends in order; the others start and then die. The filter and the one
// enabled level are set as the logging options would set them.

#include <sys/mman.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "logging/logger.h"
#include "platform/crash_handler.h"

namespace {

// A real fault, but no undefined behaviour that a sanitizer would stop first: a write to a page without access.
void crashBySegv() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kelvane;
    if (argc < 3 || argc > 5) {
        std::fputs("usage: crash_child <log file> start|abort|segv|throw [unit filter] [level]\n", stderr);
        return 2;
    }
    std::string logFile = argv[1];
    std::string mode = argv[2];
    platform::InstallCrashHandlers();
    logging::SetTargetFile(logFile, 1, 1);
    if (argc > 3) {
        logging::SetFilterPatternUnits(argv[3]);
    }
    if (argc > 4) {
        logging::SetLogLevel({logging::LogLevelFromString(argv[4])});
    }
    auto cleanup = logging::RedirectStdErrToFile(logFile + ".crashreport");
    logging::NewLogger("Main")->Info("started");
    if (mode == "abort") {
        std::abort();
    } else if (mode == "segv") {
        crashBySegv();
    } else if (mode == "throw") {
        throw std::runtime_error("boom in the child");
    }
    cleanup();
    logging::Flush();
    return 0;
}
