#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/check.h"
#include "base/signal_stack.h"

namespace kelvane::platform {

namespace {

// Written by the signal handler, read by the delivery task: the only async-signal-safe way to hand a
// signal to ordinary code that works whichever thread the kernel picks.
int pipeFds[2] = {-1, -1};

void onSignal(int sig) {
    int saved = errno;
    auto byte = static_cast<unsigned char>(sig);
    // A full pipe means a flood of signals; dropping some is what a full channel would do anyway.
    [[maybe_unused]] auto n = write(pipeFds[1], &byte, 1);
    errno = saved;
}

struct Subscription {
    int id;
    std::set<int> signals;
    base::Chan<int> ch;
};

struct State {
    std::mutex mu;
    std::vector<Subscription> subs;
    std::set<int> installed;
    std::set<int> unclaimed;  // caught before anyone subscribed to them: handed to the first who does
    int nextId = 1;
};

// Never destroyed: the delivery task may still run while the process exits.
State& state() {
    static State* s = new State();
    return *s;
}

void deliver() {
    for (;;) {
        unsigned char byte = 0;
        ssize_t n = read(pipeFds[0], &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        auto& s = state();
        std::lock_guard lock(s.mu);
        bool claimed = false;
        for (auto& sub : s.subs) {
            if (sub.signals.count(byte) != 0) {
                sub.ch.TrySend(byte);
                claimed = true;
            }
        }
        if (!claimed && s.nextId == 1) {
            s.unclaimed.insert(byte);
        }
    }
}

void startOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        KELVANE_CHECK(pipe2(pipeFds, O_CLOEXEC) == 0, std::string("signals: pipe: ") + std::strerror(errno));
        int flags = fcntl(pipeFds[1], F_GETFL);
        fcntl(pipeFds[1], F_SETFL, flags | O_NONBLOCK);
        std::thread([] {
            base::SignalStack signalStack;  // a crash here is reported like one in a task
            // The one thread the caught signals are left to (see catchLocked).
            sigset_t none;
            sigemptyset(&none);
            pthread_sigmask(SIG_SETMASK, &none, nullptr);
            deliver();
        }).detach();
    });
}

// Installs the handler for each signal not caught yet and blocks the signals in the calling thread, so that the
// threads it starts from then on leave them to the delivery thread: a thread stopped in a wait that a sanitizer
// does not treat as blocking would hold a signal's handler back until it wakes.
void catchLocked(State& s, const std::set<int>& signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) {
        sigaddset(&set, sig);
        if (s.installed.insert(sig).second) {
            struct sigaction sa {};
            sa.sa_handler = onSignal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            sigaction(sig, &sa, nullptr);
        }
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

void CatchSignals(const std::vector<int>& signals) {
    startOnce();
    auto& s = state();
    std::lock_guard lock(s.mu);
    catchLocked(s, std::set<int>(signals.begin(), signals.end()));
}

int NotifySignals(base::Chan<int> ch, const std::vector<int>& signals) {
    startOnce();
    auto& s = state();
    std::lock_guard lock(s.mu);
    Subscription sub{s.nextId++, std::set<int>(signals.begin(), signals.end()), std::move(ch)};
    catchLocked(s, sub.signals);
    for (int sig : sub.signals) {
        if (s.unclaimed.erase(sig) != 0) {
            sub.ch.TrySend(sig);
        }
    }
    s.subs.push_back(std::move(sub));
    return s.subs.back().id;
}

void StopSignals(int id) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    for (auto it = s.subs.begin(); it != s.subs.end(); ++it) {
        if (it->id == id) {
            s.subs.erase(it);
            return;
        }
    }
}

std::string SignalName(int sig) {
    switch (sig) {
        case SIGHUP:
            return "hangup";
        case SIGINT:
            return "interrupt";
        case SIGQUIT:
            return "quit";
        case SIGTERM:
            return "terminated";
        case SIGUSR1:
            return "user defined signal 1";
        case SIGUSR2:
            return "user defined signal 2";
        case SIGPIPE:
            return "broken pipe";
        default:
            return "signal " + std::to_string(sig);
    }
}

}  // namespace kelvane::platform
