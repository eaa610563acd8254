#include "platform/signals.h"

#include <fcntl.h>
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
        for (auto& sub : s.subs) {
            if (sub.signals.count(byte) != 0) {
                sub.ch.TrySend(byte);
            }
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
            deliver();
        }).detach();
    });
}

}  // namespace

int NotifySignals(base::Chan<int> ch, const std::vector<int>& signals) {
    startOnce();
    auto& s = state();
    std::lock_guard lock(s.mu);
    Subscription sub{s.nextId++, std::set<int>(signals.begin(), signals.end()), std::move(ch)};
    for (int sig : sub.signals) {
        if (s.installed.insert(sig).second) {
            struct sigaction sa {};
            sa.sa_handler = onSignal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            sigaction(sig, &sa, nullptr);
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
