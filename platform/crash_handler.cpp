#include "platform/crash_handler.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>

#include "base/signal_stack.h"
#include "platform/fd_write.h"

namespace kelvane::platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;

std::atomic<bool> reporting{false};
base::SignalStack* mainStack = nullptr;  // held here so that leak checkers see it in use

void put(const char* s) { WriteAllFd(STDERR_FILENO, std::string_view(s, std::strlen(s))); }

// Decimal or hexadecimal without the heap.
void putNumber(unsigned long long v, unsigned base) {
    char buf[32];
    char* p = buf + sizeof(buf) - 1;
    *p = '\0';
    do {
        unsigned d = static_cast<unsigned>(v % base);
        *--p = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        v /= base;
    } while (v != 0);
    put(p);
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

void putBacktrace() {
    void* frames[kMaxFrames];
    int n = ::backtrace(frames, kMaxFrames);
    put("backtrace:\n");
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void resetToDefault(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

[[noreturn]] void dieOf(int sig) {
    resetToDefault(sig);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

void onFatalSignal(int sig, siginfo_t* info, void* /*ctx*/) {
    // A second fault while reporting (or in another thread) just dies.
    if (reporting.exchange(true)) {
        dieOf(sig);
    }
    put("\nfatal error: ");
    put(signalName(sig));
    put(" (signal ");
    putNumber(static_cast<unsigned>(sig), 10);
    put(")");
    if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr) {
        put(" at address 0x");
        putNumber(reinterpret_cast<unsigned long long>(info->si_addr), 16);
    }
    put("\n");
    putBacktrace();
    dieOf(sig);
}

[[noreturn]] void onTerminate() {
    if (!reporting.exchange(true)) {
        std::string text = "\nfatal error: terminate called";
        if (std::exception_ptr ex = std::current_exception()) {
            if (const std::type_info* t = abi::__cxa_current_exception_type()) {
                int status = 0;
                char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
                text += " after throwing an instance of '";
                text += status == 0 && name != nullptr ? name : t->name();
                text += "'";
                std::free(name);
            }
            try {
                std::rethrow_exception(ex);
            } catch (const std::exception& e) {
                text += "\n  what(): ";
                text += e.what();
            } catch (...) {
            }
        }
        text += "\n";
        put(text.c_str());
        putBacktrace();
    }
    // The report is written; abort must not write a second one.
    dieOf(SIGABRT);
}

}  // namespace

void InstallCrashHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The first backtrace loads the unwinder; do it now, not inside a signal handler.
        void* warm[2];
        (void)::backtrace(warm, 2);

        // A stack overflow leaves no stack for the handler: give it its own (never freed). Task threads
        // have theirs from the task runner.
        mainStack = new base::SignalStack();

        for (int sig : kSignals) {
            struct sigaction sa {};
            sa.sa_sigaction = onFatalSignal;
            sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&sa.sa_mask);
            ::sigaction(sig, &sa, nullptr);
        }
        std::set_terminate(onTerminate);
    });
}

}  // namespace kelvane::platform
