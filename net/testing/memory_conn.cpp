#include "net/testing/memory_conn.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>

#include "base/runtime.h"
#include "net/errors.h"

namespace kelvane::net {

struct MemoryPipeState {
    struct Side {
        std::deque<char> inbox;  // bytes flowing towards this side
        bool closed = false;     // Close was called on this side
        bool writeShut = false;  // this side will send nothing more
        Deadline readDeadline{}, writeDeadline{};
        int reads = 0, writes = 0;
        int failReadAt = 0, failWriteAt = 0;
        base::Error failReadErr, failWriteErr;
        bool oneByte = false;
    };
    std::mutex mu;
    base::runtime::CondVar cv;
    std::size_t cap = 0;
    Side sides[2];
};

namespace {

const char* sideName(int side) { return side == 0 ? "memory-a" : "memory-b"; }

bool expired(Deadline d) { return d != NoDeadline() && std::chrono::steady_clock::now() >= d; }

template <typename Lock>
void waitUntil(base::runtime::CondVar& cv, Lock& lock, Deadline d) {
    if (d == NoDeadline()) {
        cv.wait(lock);
    } else {
        cv.wait_until(lock, d);
    }
}

}  // namespace

MemoryConn::MemoryConn(std::shared_ptr<MemoryPipeState> state, int side) : st_(std::move(state)), side_(side) {}

MemoryConn::~MemoryConn() {
    std::lock_guard lock(st_->mu);
    st_->sides[side_].closed = true;
    st_->cv.notify_all();
}

Addr MemoryConn::LocalAddr() const { return Addr{"memory", sideName(side_)}; }
Addr MemoryConn::RemoteAddr() const { return Addr{"memory", sideName(1 - side_)}; }

IoResult MemoryConn::Read(char* buf, std::size_t len) {
    auto fail = [&](base::Error cause) {
        return IoResult{
            0, base::Error::Make<OpError>("read", "memory", sideName(side_), sideName(1 - side_), std::move(cause))};
    };
    std::unique_lock lock(st_->mu);
    auto& me = st_->sides[side_];
    const auto& peer = st_->sides[1 - side_];
    ++me.reads;
    if (me.failReadAt != 0 && me.reads == me.failReadAt) {
        me.failReadAt = 0;
        if (me.failReadErr) {
            return {0, me.failReadErr};
        }
        return fail(base::Error::Make<SyscallError>("read", ECONNRESET));
    }
    if (len == 0) {
        return {};
    }
    for (;;) {
        if (me.closed) {
            return fail(ErrClosed);
        }
        if (expired(me.readDeadline)) {
            return fail(base::Error::Make<TimeoutError>());
        }
        if (!me.inbox.empty()) {
            std::size_t n = std::min(len, me.inbox.size());
            if (me.oneByte) {
                n = 1;
            }
            std::copy_n(me.inbox.begin(), n, buf);
            me.inbox.erase(me.inbox.begin(), me.inbox.begin() + static_cast<std::ptrdiff_t>(n));
            st_->cv.notify_all();
            return {n, {}};
        }
        if (peer.closed || peer.writeShut) {
            return {0, ErrEOF};
        }
        waitUntil(st_->cv, lock, me.readDeadline);
    }
}

IoResult MemoryConn::Write(const char* buf, std::size_t len) {
    std::size_t done = 0;
    auto fail = [&](base::Error cause) {
        return IoResult{done, base::Error::Make<OpError>("write", "memory", sideName(side_), sideName(1 - side_),
                                                         std::move(cause))};
    };
    std::unique_lock lock(st_->mu);
    auto& me = st_->sides[side_];
    auto& peer = st_->sides[1 - side_];
    ++me.writes;
    if (me.failWriteAt != 0 && me.writes == me.failWriteAt) {
        me.failWriteAt = 0;
        if (me.failWriteErr) {
            return {0, me.failWriteErr};
        }
        return fail(base::Error::Make<SyscallError>("write", ECONNRESET));
    }
    for (;;) {
        if (me.closed) {
            return fail(ErrClosed);
        }
        if (me.writeShut || peer.closed) {
            return fail(base::Error::Make<SyscallError>("write", EPIPE));
        }
        if (done == len) {
            return {done, {}};
        }
        if (expired(me.writeDeadline)) {
            return fail(base::Error::Make<TimeoutError>());
        }
        const std::size_t room = st_->cap > peer.inbox.size() ? st_->cap - peer.inbox.size() : 0;
        if (room > 0) {
            const std::size_t n = std::min(room, len - done);
            peer.inbox.insert(peer.inbox.end(), buf + done, buf + done + n);
            done += n;
            st_->cv.notify_all();
            continue;
        }
        waitUntil(st_->cv, lock, me.writeDeadline);
    }
}

base::Error MemoryConn::Close() {
    std::lock_guard lock(st_->mu);
    auto& me = st_->sides[side_];
    if (me.closed) {
        return base::Error::Make<OpError>("close", "memory", sideName(side_), sideName(1 - side_), ErrClosed);
    }
    me.closed = true;
    st_->cv.notify_all();
    return {};
}

base::Error MemoryConn::CloseWrite() {
    std::lock_guard lock(st_->mu);
    auto& me = st_->sides[side_];
    if (me.closed) {
        return base::Error::Make<OpError>("close", "memory", sideName(side_), sideName(1 - side_), ErrClosed);
    }
    me.writeShut = true;
    st_->cv.notify_all();
    return {};
}

base::Error MemoryConn::SetDeadline(Deadline t) {
    std::lock_guard lock(st_->mu);
    st_->sides[side_].readDeadline = t;
    st_->sides[side_].writeDeadline = t;
    st_->cv.notify_all();
    return {};
}

base::Error MemoryConn::SetReadDeadline(Deadline t) {
    std::lock_guard lock(st_->mu);
    st_->sides[side_].readDeadline = t;
    st_->cv.notify_all();
    return {};
}

base::Error MemoryConn::SetWriteDeadline(Deadline t) {
    std::lock_guard lock(st_->mu);
    st_->sides[side_].writeDeadline = t;
    st_->cv.notify_all();
    return {};
}

void MemoryConn::FailNthRead(int n, base::Error err) {
    std::lock_guard lock(st_->mu);
    auto& me = st_->sides[side_];
    me.failReadAt = me.reads + n;
    me.failReadErr = std::move(err);
}

void MemoryConn::FailNthWrite(int n, base::Error err) {
    std::lock_guard lock(st_->mu);
    auto& me = st_->sides[side_];
    me.failWriteAt = me.writes + n;
    me.failWriteErr = std::move(err);
}

void MemoryConn::SetOneByteReads(bool on) {
    std::lock_guard lock(st_->mu);
    st_->sides[side_].oneByte = on;
}

void MemoryConn::CloseRemote() {
    std::lock_guard lock(st_->mu);
    st_->sides[1 - side_].closed = true;
    st_->cv.notify_all();
}

int MemoryConn::Reads() const {
    std::lock_guard lock(st_->mu);
    return st_->sides[side_].reads;
}

int MemoryConn::Writes() const {
    std::lock_guard lock(st_->mu);
    return st_->sides[side_].writes;
}

std::pair<MemoryConnPtr, MemoryConnPtr> NewMemoryConnPair(MemoryConnOptions opts) {
    auto st = std::make_shared<MemoryPipeState>();
    st->cap = std::max<std::size_t>(opts.bufferSize, 1);
    return {std::make_shared<MemoryConn>(st, 0), std::make_shared<MemoryConn>(st, 1)};
}

}  // namespace kelvane::net
