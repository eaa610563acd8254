// The write role and the completion role: whoever holds the write role produces frames under `mu_` and writes
// them with `mu_` released (the writer task in `Run`, `FlushHead`, `Complete`); `Complete` applies finished
// handlers' answers for all under one acquisition of `mu_`. README.md says who may hold which role.
#include "net/http2/session.h"

#include <string>

#include "base/runtime.h"

namespace kelvane::http2 {

namespace {

constexpr std::size_t kWriteBatch = std::size_t{1024} * 1024;
// Batches a finishing handler writes itself before it hands what remains to the writer task.
constexpr int kSelfWriteRounds = 4;
// Answers that a finishing handler's task writes together while further streams wait for their handlers.
constexpr std::size_t kAnswersPerWrite = 16;

// Whether tasks are user-space ones on one worker thread (read once, as the runtime sizes itself once).
bool singleWorker() {
    static const bool one = base::runtime::Enabled() && base::runtime::UsableCores() == 1;
    return one;
}

}  // namespace

void Session::notifyWriterLocked() {
    stalled_ = false;
    // Whoever writes now picks the frames up before it lets go; a wake-up with nothing to send is wasted.
    // Once signalled, the writer needs no further wake-up until it has looked (each would be a system call).
    if (!write_.Held() && !writerSignaled_ && (nghttp2_session_want_write(ngh_) != 0 || finishedLocked())) {
        writerSignaled_ = true;
        writerCv_.NotifyAll();
    }
}

bool Session::claimWriteLocked() { return conn_ && !dead_ && write_.TryTake(); }

void Session::drainLocked(std::unique_lock<std::mutex>& lock, int rounds, bool produced) {
    net::ConnPtr conn = conn_;
    while (rounds-- > 0 && conn && !dead_) {
        if (!produced) {
            // Answers completed while the last batch was written join this one.
            applyCompletionsLocked();
            write_.Buf().clear();
            produceLocked(write_.Buf(), kWriteBatch);
        }
        produced = false;
        if (write_.Buf().empty()) {
            break;
        }
        std::vector<StreamPtr> ended;
        ended.swap(ended_);
        lock.unlock();
        net::IoResult w = net::WriteAll(*conn, write_.Buf().data(), write_.Buf().size());
        // After the write: the frames go out first.
        releaseEnded(ended);
        mu_.lock();
        lock = std::unique_lock(mu_.native(), std::adopt_lock);
        if (w.err) {
            if (!writeErr_ && !dead_) {
                writeErr_ = w.err;
            }
            failLocked(w.err);
            break;
        }
    }
    write_.GiveUp();
    if (dead_ || finishedLocked() || (nghttp2_session_want_write(ngh_) != 0 && !stalled_)) {
        writerCv_.NotifyAll();
    }
}

void Session::primeWriterLocked() {
    write_.Buf().reserve(kWriteBatch + (std::size_t{2} << 20));
    // Our SETTINGS and window update are taken out before the reader starts, so that they precede whatever
    // the peer's first frames call for (writeUntilFinished writes them first).
    (void)write_.TryTake();  // free: no other task runs yet
    write_.Buf().clear();
    produceLocked(write_.Buf(), kWriteBatch);
}

base::Error Session::writeUntilFinished() {
    auto lock = lockSession();
    drainLocked(lock, 1, true);
    for (;;) {
        writerCv_.Wait(lock, [&] {
            writerSignaled_ = false;
            return writerMayGoLocked();
        });
        if (finishedLocked()) {
            break;
        }
        (void)write_.TryTake();  // free: writerMayGoLocked found it so, and the session is not dead
        drainLocked(lock, 1);
    }
    conn_ = nullptr;
    return writeErr_;
}

std::size_t Session::Produce(std::vector<char>& out, std::size_t max) {
    std::vector<StreamPtr> ended;
    std::size_t n = 0;
    {
        auto lock = lockSession();
        n = produceLocked(out, max);
        ended.swap(ended_);
    }
    releaseEnded(ended);
    return n;
}

std::size_t Session::produceLocked(std::vector<char>& out, std::size_t max) {
    if (dead_) {
        return 0;
    }
    std::size_t start = out.size();
    sink_ = &out;
    unsent_ = 0;
    while (out.size() - start < max) {
        const std::uint8_t* p = nullptr;
        ssize_t n = nghttp2_session_mem_send(ngh_, &p);
        if (n < 0) {
            sink_ = nullptr;
            Log(std::string("http2: sending failed: ") + nghttp2_strerror(static_cast<int>(n)));
            failLocked(base::Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n))));
            return 0;
        }
        if (n == 0) {
            break;
        }
        out.insert(out.end(), p, p + n);
    }
    sink_ = nullptr;
    stalled_ = out.size() == start;
    return out.size() - start;
}

bool Session::WaitForOutput() {
    auto lock = lockSession();
    writerCv_.Wait(lock, [&] {
        writerSignaled_ = false;
        return writerMayGoLocked();
    });
    return !finishedLocked();
}

bool Session::writerMayGoLocked() {
    // An orderly end waits for a handler's write in progress; a dead connection does not.
    return dead_ || (!write_.Held() && (finishedLocked() || (nghttp2_session_want_write(ngh_) != 0 && !stalled_)));
}

// ---- the completion role ----

void Session::Complete(const StreamPtr& st, std::vector<std::string> head, std::string data) {
    completions_.Push({st, std::move(head), std::move(data)});
    // One task at a time applies the queued completions and writes their frames, the others return at once.
    // The role is given up before the queue is looked at again, so a completion queued meanwhile is either
    // seen here or finds the role free.
    do {
        if (!completions_.TryClaim()) {
            return;
        }
        {
            auto lock = lockSession();
            // Claimed first, so that the frames queued below wake nobody. While admitted streams wait, their
            // answers are about to join these: the frames go out in batches (the writer task takes them
            // meanwhile), not one write per answer. On a single worker of user-space tasks the same holds for
            // other handlers still at work: the writer task, woken without a system call, runs after the tasks
            // ready now, so the answers they finish go out with this one (each write wakes the peer). With
            // several workers the handlers finish side by side and their answers join the holder's next batch.
            std::size_t queued = completions_.Queued();
            bool others = dispatch_.ReadyWaiting() || (singleWorker() && dispatch_.Running() > 1);
            bool write = (unsent_ + queued >= kAnswersPerWrite || !others) && claimWriteLocked();
            applyCompletionsLocked();
            if (write) {
                drainLocked(lock, kSelfWriteRounds);
            }
        }
    } while (completions_.Release());
}

void Session::applyCompletionsLocked() {
    completions_.ApplyAll([this](CompletionQueue::Item& c) { completeLocked(c.st, c.head, c.data); });
}

}  // namespace kelvane::http2
