#include "tools/testbroker/stop_signal.h"

#include <pthread.h>

#include <csignal>

namespace kelvane::testbroker {

namespace {
sigset_t stopSet() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGINT);
    return s;
}
}  // namespace

void BlockStopSignals() {
    sigset_t s = stopSet();
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int WaitStopSignal() {
    sigset_t s = stopSet();
    int sig = 0;
    sigwait(&s, &sig);
    return sig;
}

}  // namespace kelvane::testbroker
