// A process that logs to a file the way the program does in file mode, for the crash-capture test:
//   crash_child <log file> start|abort|segv|throw
// "start" starts, logs one line and ends in order; the others start and then die.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "logging/logger.h"
#include "platform/crash_handler.h"

namespace {

void crashBySegv() {
    volatile int* p = nullptr;
    *p = 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kelvane;
    if (argc != 3) {
        std::fputs("usage: crash_child <log file> start|abort|segv|throw\n", stderr);
        return 2;
    }
    std::string logFile = argv[1];
    std::string mode = argv[2];
    platform::InstallCrashHandlers();
    logging::SetTargetFile(logFile, 1, 1);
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
