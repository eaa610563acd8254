#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include "base/condition.h"
#include "base/spin_mutex.h"

namespace kelvane::http2 {

struct Stream;
using StreamPtr = std::shared_ptr<Stream>;

/// Stream dispatch: admitted streams waiting for a task, streams over the cap of running ones, and the count of
/// running handlers. It has a lock of its own so that starting and ending handlers does not contend with the
/// reader and the writer for the session; every method takes it, and it is taken inside the session lock or
/// alone, never the other way round. Invariant: `running_` counts the streams in `ready_`, those with a
/// handler and those their handler handed on; `starting_` counts started tasks that have not taken a stream yet, so no
/// more tasks start than streams wait. Who starts the tasks is the session's business: the methods only say when to.
class Dispatcher {
  public:
    explicit Dispatcher(std::size_t maxRunning) : maxRunning_(maxRunning) {}

    /// A stream whose request head is complete: ready for a task under the cap, queued over it; dropped once
    /// `StopAndWait` ran.
    void Admit(const StreamPtr& st);
    /// Takes st out of the queue over the cap (its stream closed before a handler ran).
    void Unqueue(const StreamPtr& st);
    /// Drops every stream over the cap (the connection ended).
    void DropQueued();
    /// Admits nothing more and waits until no handler runs and no started task is on its way to a stream.
    void StopAndWait();

    /// True when the caller is to start one task now: streams are ready and no started task is on its way to
    /// them (the task is then counted as starting and must call `TakeForStartedTask`).
    bool ClaimTaskStart();
    /// A started task's first stream (null when none is left); startNext as for `takeReadyLocked`.
    StreamPtr TakeForStartedTask(bool& startNext);
    /// The reader's: a stream its read admitted, for the reader's own task to serve.
    StreamPtr TakeReady(bool& startNext);
    /// A task whose handler returned: its next stream (a ready one, else one over the cap that is still open),
    /// or null when the task is to end (its place in the count is then given up). handedOn: the handler's
    /// stream goes on without the task and keeps its place in the count until `EndHandedOn`.
    StreamPtr TakeAfterHandler(bool& startNext, bool handedOn = false);
    /// A stream that was handed on has ended: a stream over the cap that is still open takes its place (true:
    /// the caller is to start a task for it), else its place is given up.
    bool EndHandedOn();

    /// Admitted streams wait for a task (a finishing handler's task will take one next).
    bool ReadyWaiting();
    std::size_t Running();

  private:
    /// The next ready stream; startNext when the caller is to start one more task for the further ones (once
    /// the lock is released).
    StreamPtr takeReadyLocked(bool& startNext);
    /// The first stream over the cap that is still open, taken out of the queue (null once stopped).
    StreamPtr takeQueuedLocked();

    const std::size_t maxRunning_;
    base::SpinMutex mu_;
    base::Condition tasksCv_;      // the last running stream task ended
    std::deque<StreamPtr> queue_;  // over the cap of running streams
    std::deque<StreamPtr> ready_;  // admitted and counted in running_, waiting for a task to take them
    std::size_t running_ = 0;
    std::size_t starting_ = 0;
    bool stopped_ = false;
};

}  // namespace kelvane::http2
