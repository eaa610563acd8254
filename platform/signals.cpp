#include "platform/signals.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/check.h"
#include "base/context.h"
#include "base/signal_stack.h"

namespace kelvane::platform {

namespace {

// The signals a subscription may name: the ones that ask a process to stop or to act, never a fault's.
constexpr int kCatchable[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

sigset_t catchableSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCatchable) {
        sigaddset(&set, sig);
    }
    return set;
}

// The delivery thread, once it waits for the signals; 0 before.
std::atomic<pid_t> deliveryTid{0};

// Only a thread started before the signal was caught (it does not block it) runs this: it passes the signal on to
// the delivery thread, which takes it in its wait.
void onSignal(int sig) {
    int saved = errno;
    if (pid_t tid = deliveryTid.load(std::memory_order_acquire); tid != 0) {
        ::syscall(SYS_tgkill, ::getpid(), tid, sig);
    }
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

void dispatch(int sig) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    bool claimed = false;
    for (auto& sub : s.subs) {
        if (sub.signals.count(sig) != 0) {
            sub.ch.TrySend(sig);
            claimed = true;
        }
    }
    if (!claimed && s.nextId == 1) {
        s.unclaimed.insert(sig);
    }
}

// Takes the caught signals in a wait rather than in a handler: a handler may only run at a point its thread
// chooses under a sanitizer, and a thread parked in a wait that does not count would hold the signal back.
void deliver(base::Chan<base::Unit> ready) {
    const sigset_t set = catchableSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    deliveryTid.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_release);
    ready.TrySend(base::Unit{});
    for (;;) {
        int sig = ::sigwaitinfo(&set, nullptr);
        if (sig < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        auto& s = state();
        bool caught = false;
        {
            std::lock_guard lock(s.mu);
            caught = s.installed.count(sig) != 0;
        }
        if (caught) {
            dispatch(sig);
        }
    }
}

void startOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        base::Chan<base::Unit> ready(1);
        std::thread([ready]() mutable {
            base::SignalStack signalStack;  // a crash here is reported like one in a task
            deliver(ready);
        }).detach();
        // From here on no caught signal can miss the delivery thread.
        ready.Recv();
    });
}

// Installs the handler for each signal not caught yet and blocks the signals in the calling thread, so that the
// threads it starts from then on leave them to the delivery thread.
void catchLocked(State& s, const std::set<int>& signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) {
        KELVANE_CHECK(std::find(std::begin(kCatchable), std::end(kCatchable), sig) != std::end(kCatchable),
                      std::string("signals: cannot catch ") + SignalName(sig));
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
