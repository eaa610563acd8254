#include "net/http2/dispatcher.h"

#include <algorithm>
#include <mutex>

#include "net/http2/session.h"

namespace kelvane::http2 {

void Dispatcher::Admit(const StreamPtr& st) {
    std::lock_guard lock(mu_);
    if (stopped_) {
        return;
    }
    if (running_ < maxRunning_) {
        ++running_;
        ready_.push_back(st);  // taken by a stream task, started once the session lock is free
    } else {
        queue_.push_back(st);
    }
}

void Dispatcher::Unqueue(const StreamPtr& st) {
    std::lock_guard lock(mu_);
    auto q = std::find(queue_.begin(), queue_.end(), st);
    if (q != queue_.end()) {
        queue_.erase(q);
    }
}

void Dispatcher::DropQueued() {
    std::lock_guard lock(mu_);
    queue_.clear();
}

void Dispatcher::StopAndWait() {
    std::unique_lock lock(mu_.native());
    stopped_ = true;
    queue_.clear();
    // A started task touches the session until it has taken its stream, or found none.
    tasksCv_.Wait(lock, [&] { return running_ == 0 && starting_ == 0; });
}

bool Dispatcher::ClaimTaskStart() {
    std::lock_guard lock(mu_);
    if (ready_.empty() || starting_ > 0) {
        return false;
    }
    ++starting_;
    return true;
}

StreamPtr Dispatcher::takeReadyLocked(bool& startNext) {
    startNext = false;
    if (ready_.empty()) {
        return nullptr;
    }
    StreamPtr st = std::move(ready_.front());
    ready_.pop_front();
    // Each started task starts the next one before its handler runs, so a burst of streams gets its tasks in
    // parallel with the handlers rather than one by one from the reader, and a handler that blocks never
    // holds up a stream behind it. Tasks that finish meanwhile take streams themselves (they are awake).
    if (!ready_.empty() && starting_ == 0) {
        ++starting_;
        startNext = true;
    }
    return st;
}

StreamPtr Dispatcher::TakeForStartedTask(bool& startNext) {
    std::lock_guard lock(mu_);
    --starting_;
    StreamPtr st = takeReadyLocked(startNext);
    if (!st) {
        tasksCv_.NotifyAll();
    }
    return st;
}

StreamPtr Dispatcher::TakeReady(bool& startNext) {
    std::lock_guard lock(mu_);
    return takeReadyLocked(startNext);
}

StreamPtr Dispatcher::TakeAfterHandler(bool& startNext, bool handedOn) {
    std::lock_guard lock(mu_);
    StreamPtr next = takeReadyLocked(startNext);
    if (next) {
        if (!handedOn) {
            --running_;  // this task's own stream ended; the one taken was counted when it was admitted
        }
        return next;
    }
    if (handedOn) {
        // The handed-on stream keeps its place: a stream over the cap needs a free one.
        if (running_ < maxRunning_) {
            if (StreamPtr queued = takeQueuedLocked()) {
                ++running_;
                return queued;
            }
        }
        return nullptr;
    }
    // A stream over the cap takes this task's place in the count.
    if (StreamPtr queued = takeQueuedLocked()) {
        return queued;
    }
    --running_;
    tasksCv_.NotifyAll();
    return nullptr;
}

bool Dispatcher::EndHandedOn() {
    std::lock_guard lock(mu_);
    if (StreamPtr queued = takeQueuedLocked()) {
        ready_.push_back(std::move(queued));  // it takes the ended stream's place in the count
        return true;
    }
    --running_;
    tasksCv_.NotifyAll();
    return false;
}

StreamPtr Dispatcher::takeQueuedLocked() {
    while (!stopped_ && !queue_.empty()) {
        StreamPtr queued = std::move(queue_.front());
        queue_.pop_front();
        if (!queued->gone.load()) {
            return queued;
        }
    }
    return nullptr;
}

bool Dispatcher::ReadyWaiting() {
    std::lock_guard lock(mu_);
    return !ready_.empty();
}

std::size_t Dispatcher::Running() {
    std::lock_guard lock(mu_);
    return running_;
}

}  // namespace kelvane::http2
