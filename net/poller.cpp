#include "net/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/task.h"

namespace kelvane::net {

namespace {

// How long the poller keeps its thread and descriptors with nothing to wait for: long enough that a stream
// that comes and goes does not start it each time, short enough that tests counting descriptors see them go.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr int kBatch = 64;
constexpr std::uint64_t kWakeTag = 0;  // the eventfd's epoll data; wait ids start at 1

using Clock = std::chrono::steady_clock;

// epoll's time-out in milliseconds until t, rounded up so that a wait never ends before t.
int millisUntil(Deadline t) {
    const auto left = t - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

}  // namespace

struct Poller::Impl {
    struct entry {
        int fd;
        Deadline deadline;
        std::function<void()> fn;
    };
    using fnList = std::vector<std::function<void()>>;

    std::mutex mu;
    std::unordered_map<Id, entry> waits;
    std::set<std::pair<Deadline, Id>> timers;
    fnList posted;
    Id next = 1;
    int epfd = -1;
    int wake = -1;
    bool running = false;
    bool sleeping = false;  // in epoll_wait until sleepUntil (Deadline::max(): no time-out)
    bool kicked = false;    // the eventfd was written since the poller last woke
    Deadline sleepUntil{};

    // Starts the thread and its descriptors if they are not running; false when they cannot be had.
    bool startLocked() {
        if (running) {
            return true;
        }
        epfd = ::epoll_create1(EPOLL_CLOEXEC);
        wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeTag;
        bool ok = epfd >= 0 && wake >= 0 && ::epoll_ctl(epfd, EPOLL_CTL_ADD, wake, &ev) == 0;
        if (ok) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error&) {
                ok = false;
            }
        }
        if (!ok) {
            closeFdsLocked();
            return false;
        }
        running = true;
        return true;
    }

    void closeFdsLocked() {
        if (epfd >= 0) {
            ::close(epfd);
        }
        if (wake >= 0) {
            ::close(wake);
        }
        epfd = -1;
        wake = -1;
    }

    void kickLocked() {
        if (sleeping && !kicked) {
            kicked = true;
            const std::uint64_t one = 1;
            [[maybe_unused]] auto r = ::write(wake, &one, sizeof one);
        }
    }

    // Takes wait id off every list; its function goes to out. Nothing when it is gone already.
    void takeLocked(Id id, fnList& out) {
        auto it = waits.find(id);
        if (it == waits.end()) {
            return;
        }
        entry e = std::move(it->second);
        waits.erase(it);
        if (e.fd >= 0) {
            ::epoll_ctl(epfd, EPOLL_CTL_DEL, e.fd, nullptr);
        }
        if (e.deadline != NoDeadline()) {
            timers.erase({e.deadline, id});
        }
        out.push_back(std::move(e.fn));
    }

    Id wait(int fd, Deadline deadline, std::function<void()> fn) {
        std::unique_lock lock(mu);
        if (!startLocked()) {
            lock.unlock();
            return 0;
        }
        const Id id = next++;
        if (fd >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            ev.data.u64 = id;
            if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
                lock.unlock();  // fn is dropped outside the lock: its captures may reach back here
                return 0;
            }
        }
        if (deadline != NoDeadline()) {
            timers.emplace(deadline, id);
            if (deadline < sleepUntil) {
                kickLocked();
            }
        }
        waits.emplace(id, entry{fd, deadline, std::move(fn)});
        return id;
    }

    static void runAll(fnList& fns) {
        for (auto& f : fns) {
            try {
                f();
            } catch (const std::exception& e) {
                KELVANE_CHECK(false, std::string("panic: uncaught exception in a poller function: ") + e.what());
            }
            f = nullptr;
        }
        fns.clear();
    }

    void run() {
        std::vector<epoll_event> events(kBatch);
        fnList ready;
        std::unique_lock lock(mu);
        Deadline lastBusy = Clock::now();
        for (;;) {
            const Deadline now = Clock::now();
            while (!timers.empty() && timers.begin()->first <= now) {
                takeLocked(timers.begin()->second, ready);
            }
            for (auto& f : posted) {
                ready.push_back(std::move(f));
            }
            posted.clear();
            if (!ready.empty()) {
                lock.unlock();
                runAll(ready);
                lock.lock();
                lastBusy = Clock::now();
                continue;
            }
            if (!waits.empty()) {
                lastBusy = now;
                sleepUntil = timers.empty() ? Deadline::max() : timers.begin()->first;
            } else if (now - lastBusy >= kLinger) {
                // Nothing to wait for: the next wait starts a new thread.
                closeFdsLocked();
                running = false;
                return;
            } else {
                sleepUntil = lastBusy + kLinger;
            }
            sleeping = true;
            const int fd = epfd;
            const int timeout = sleepUntil == Deadline::max() ? -1 : millisUntil(sleepUntil);
            lock.unlock();
            const int n = ::epoll_wait(fd, events.data(), kBatch, timeout);
            lock.lock();
            sleeping = false;
            kicked = false;
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == kWakeTag) {
                    std::uint64_t v;
                    [[maybe_unused]] auto r = ::read(wake, &v, sizeof v);
                    continue;
                }
                takeLocked(events[i].data.u64, ready);
            }
        }
    }
};

Poller& Poller::Get() {
    // Never destroyed: its thread may still run while the process exits.
    static auto* poller = new Poller(new Impl());
    return *poller;
}

Poller::Id Poller::Wait(int fd, Deadline deadline, std::function<void()> fn) {
    return impl_->wait(fd, deadline, std::move(fn));
}

void Poller::Post(std::function<void()> fn) {
    std::unique_lock lock(impl_->mu);
    if (!impl_->startLocked()) {
        lock.unlock();
        // Without a thread of the poller's the function runs on a task of its own, never on the caller's.
        base::Go(std::move(fn));
        return;
    }
    impl_->posted.push_back(std::move(fn));
    impl_->kickLocked();
}

bool Poller::Cancel(Id id, bool fire) {
    Impl::fnList taken;
    {
        std::lock_guard lock(impl_->mu);
        impl_->takeLocked(id, taken);
        if (taken.empty()) {
            return false;
        }
        if (fire) {
            impl_->posted.push_back(std::move(taken.front()));
            impl_->kickLocked();
            return true;
        }
    }
    return true;  // the dropped function's captures go here, outside the lock
}

std::size_t Poller::Pending() {
    std::lock_guard lock(impl_->mu);
    return impl_->waits.size();
}

}  // namespace kelvane::net
