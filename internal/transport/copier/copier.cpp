#include "internal/transport/copier/copier.h"

#include <chrono>
#include <memory>
#include <utility>

#include "base/task.h"
#include "net/errors.h"

namespace kelvane::copier {

const base::Error& ErrShortWrite = base::Error::Lasting("short write");

namespace {

// Passes on what a read brought.
base::Error writeChunk(net::Writer& dst, const char* buf, std::size_t n) {
    net::IoResult w = net::WriteAll(dst, buf, n);
    if (w.err) {
        return w.err;
    }
    return w.n == n ? base::Error() : ErrShortWrite;
}

}  // namespace

base::Error Copy(net::Writer& dst, net::Reader& src) {
    // One chunk per copy: the copy directions of a stream live as long as the stream, not per call.
    std::vector<char> buf(kCopyChunk);
    for (;;) {
        net::IoResult r = src.Read(buf.data(), buf.size());
        if (r.n > 0) {
            if (base::Error err = writeChunk(dst, buf.data(), r.n); err) {
                return err;
            }
        }
        if (r.err) {
            if (net::IsEOF(r.err)) {
                return base::Error();
            }
            return r.err;
        }
    }
}

namespace {

// The end of src is passed on as the end of dst's sending direction, so that dst's peer can still answer.
base::Error copyAndHalfClose(net::Conn& dst, net::Conn& src) {
    if (base::Error err = Copy(dst, src); err) {
        return err;
    }
    return dst.CloseWrite();
}

}  // namespace

void Copier::CopyFromBackend(base::Chan<base::Error>& done) const { done.Send(copyAndHalfClose(*User, *Backend)); }

void Copier::CopyToBackend(base::Chan<base::Error>& done) const { done.Send(copyAndHalfClose(*Backend, *User)); }

namespace {

// How long a copy task that has moved bytes waits for more before it leaves the wait to the poller: a busy
// stream keeps its task from one read to the next, an idle one gives it up soon.
constexpr auto kLinger = std::chrono::milliseconds(2);

// The chunks of readiness-driven copies: held only while bytes move.
FixedBufferPool<kCopyChunk, 64>& chunks() {
    static auto* pool = new FixedBufferPool<kCopyChunk, 64>();  // never destroyed: tasks may outlive exit
    return *pool;
}

// The two directions of a relay in one object: each copies its source to its destination and sends its result to
// done.
class relay : public std::enable_shared_from_this<relay> {
  public:
    relay(net::ConnPtr user, net::ConnPtr backend, Copier::RelayEvents events)
        : dirs_{{{user, backend}, {backend, user}}}, events_(std::move(events)) {}
    relay(const relay&) = delete;
    relay& operator=(const relay&) = delete;
    relay(relay&&) = delete;
    relay& operator=(relay&&) = delete;
    ~relay() { events_.over(); }

    void Start() {
        for (std::size_t d = 0; d < dirs_.size(); ++d) {
            if (!waitForSource(d)) {
                base::Go([self = shared_from_this(), d] { self->copyOnThisTask(d); });
            }
        }
    }

  private:
    struct direction {
        net::ConnPtr src;
        net::ConnPtr dst;
    };

    bool waitForSource(std::size_t d) {
        return dirs_[d].src->NotifyReadable([self = shared_from_this(), d] { base::Go([self, d] { self->step(d); }); });
    }

    void copyOnThisTask(std::size_t d) { events_.result(copyAndHalfClose(*dirs_[d].dst, *dirs_[d].src)); }

    // Copies what has arrived, and what arrives within the linger, then waits again without a task.
    void step(std::size_t d) {
        net::Conn& src = *dirs_[d].src;
        net::Conn& dst = *dirs_[d].dst;
        auto chunk = chunks().Get();
        std::chrono::nanoseconds wait{0};
        for (;;) {
            net::IoResult r = src.ReadWithin(chunk->data(), chunk->size(), wait);
            if (r.n > 0) {
                if (base::Error err = writeChunk(dst, chunk->data(), r.n); err) {
                    events_.result(std::move(err));
                    return;
                }
                wait = kLinger;
            }
            if (!r.err) {
                continue;
            }
            if (base::Is(r.err, net::ErrWouldBlock)) {
                chunks().Put(std::move(chunk));
                if (!waitForSource(d)) {
                    copyOnThisTask(d);
                }
                return;
            }
            events_.result(net::IsEOF(r.err) ? dst.CloseWrite() : r.err);
            return;
        }
    }

    const std::array<direction, 2> dirs_;  // user to backend, backend to user
    Copier::RelayEvents events_;           // over runs when the last reference goes
};

}  // namespace

void Copier::Relay(RelayEvents events) const { std::make_shared<relay>(User, Backend, std::move(events))->Start(); }

base::Chan<base::Unit> Copier::Relay(base::Chan<base::Error> done) const {
    base::Chan<base::Unit> over;
    Relay(RelayEvents{[done](base::Error err) mutable { done.Send(std::move(err)); },
                      [over]() mutable { over.Close(); }});
    return over;
}

}  // namespace kelvane::copier
