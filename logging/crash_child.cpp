// A process that logs to a file the way the program does in file mode, for the crash-capture test:
//   crash_child <log file> start|abort|segv|throw|overflow|task-segv|task-overflow [unit filter] [level]
// "start" starts, logs one line and ends in order; the others start and then die, the task- ones on a task
// thread. The filter and the one
// enabled level are set as the logging options would set them.

#include <sys/mman.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/task.h"
#include "logging/logger.h"
#include "platform/crash_handler.h"

namespace {

// A real fault, but no undefined behaviour that a sanitizer would stop first: a write to a page without access.
void crashBySegv() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

// Recursion until the guard page below the stack is hit. The frame's bytes are used after the call, so
// the call is no tail call and the frames pile up.
__attribute__((noinline)) std::size_t overflowStack(volatile char* caller, std::size_t depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    frame[sizeof(frame) - 1] = caller != nullptr ? caller[0] : static_cast<char>(0);
    if (depth == std::numeric_limits<std::size_t>::max()) {
        return 0;
    }
    return overflowStack(frame, depth + 1) + static_cast<std::size_t>(frame[sizeof(frame) - 1]);
}

// Runs fn on a task; the task never ends, since fn kills the process.
void onTask(void (*fn)()) {
    kelvane::base::WaitGroup wg;
    kelvane::base::Go(wg, fn);
    wg.Wait();
}

void overflow() { (void)overflowStack(nullptr, 0); }

}  // namespace

int main(int argc, char** argv) {
    using namespace kelvane;
    if (argc < 3 || argc > 5) {
        std::fputs(
            "usage: crash_child <log file> start|abort|segv|throw|overflow|task-segv|task-overflow [unit filter] "
            "[level]\n",
            stderr);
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
    } else if (mode == "overflow") {
        overflow();
    } else if (mode == "task-segv") {
        onTask(crashBySegv);
    } else if (mode == "task-overflow") {
        onTask(overflow);
    }
    cleanup();
    logging::Flush();
    return 0;
}
