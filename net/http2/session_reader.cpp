// The reader: one task at a time reads the connection and feeds the session (`Receive`, which takes `mu_`), and
// hands the reading over to a new task when a read admitted streams. Its buffers need no lock (README.md).
#include "net/http2/session.h"

#include <algorithm>
#include <string>

#include "base/task.h"
#include "net/errors.h"

namespace kelvane::http2 {

namespace {

constexpr std::size_t kReadChunk = std::size_t{256} * 1024;
// Streams the reader prepares while it waits for the peer, between these bounds.
constexpr std::size_t kMinSpareStreams = 4;
constexpr std::size_t kMaxSpareStreams = 128;
// A short read (request heads, not bulk data) goes to nghttp2 in about kParseChunks pieces of at least
// kParseChunk bytes, so that the handlers of its first requests start while the rest is parsed.
constexpr std::size_t kPiecedRead = std::size_t{16} * 1024;
constexpr std::size_t kParseChunk = 256;
constexpr std::size_t kParseChunks = 4;

}  // namespace

base::Error Session::Receive(const std::uint8_t* data, std::size_t len) {
    base::Error err = receive(data, len);
    // Started once the session lock is free: a task woken while it is held would only queue on it.
    startStreamTasks();
    return err;
}

base::Error Session::receive(const std::uint8_t* data, std::size_t len) {
    std::vector<StreamPtr> ended;
    base::Error err;
    std::size_t off = 0;
    while (off < len && !err) {
        std::size_t n = len > kPiecedRead ? len : std::min(len - off, std::max(kParseChunk, len / kParseChunks));
        {
            auto lock = lockSession();
            err = receiveLocked(data + off, n);
            ended.swap(ended_);
        }
        off += n;
        releaseEnded(ended);
        if (off < len) {
            startStreamTasks();
        }
    }
    return err;
}

base::Error Session::receiveLocked(const std::uint8_t* data, std::size_t len) {
    if (dead_) {
        return deadErr_ ? deadErr_ : ErrConnClosed;
    }
    ssize_t rv = nghttp2_session_mem_recv(ngh_, data, len);
    if (rv < 0) {
        nghttp2_session_terminate_session(
            ngh_, rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
        notifyWriterLocked();
        return base::Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
    }
    notifyWriterLocked();
    return {};
}

void Session::startReader(const net::ConnPtr& conn, base::WaitGroup& readers) {
    if (!rbuf_) {
        rbuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);  // the same one at each hand-over
    }
    readers.Add(1);
    base::Go([this, conn, &readers] { readerTask(conn, readers); });
}

void Session::readerTask(const net::ConnPtr& conn, base::WaitGroup& readers) {
    bool startNext = false;
    StreamPtr first = readUntilStreams(*conn, startNext);
    if (first) {
        // This task serves the streams the batch brought (it is awake, a woken task would take a while to
        // run) and a new task takes over the reading: only one reads at a time.
        startReader(conn, readers);
    } else {
        auto lock = lockSession();
        notifyWriterLocked();
    }
    // Serving is not part of reading: the connection's end waits for the readers, and only then fails the
    // streams that handlers may be blocked on.
    readers.Done();
    serveStreams(std::move(first), startNext);
}

StreamPtr Session::newStream() {
    auto st = std::make_shared<Stream>(*this, 0, cfg_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    st->ctx = std::move(ctx);
    st->cancel = std::move(cancel);
    return st;
}

StreamPtr Session::readUntilStreams(net::Conn& conn, bool& startNext) {
    for (;;) {
        // Made while the peer has not sent more yet, rather than under the session lock once it has: as many
        // as the last read asked for, so that a quiet connection holds few, and no more than the peer may still
        // open, so that one at its limit of concurrent streams holds none.
        std::size_t want = std::clamp(spareUsed_, kMinSpareStreams, kMaxSpareStreams);
        spareUsed_ = 0;
        const std::size_t open = OpenStreams();
        const std::size_t limit = cfg_.maxConcurrentStreams;
        want = std::min(want, limit > open ? limit - open : 0);
        if (spare_.size() > want) {
            spare_.resize(want);
        }
        while (spare_.size() < want) {
            spare_.push_back(newStream());
        }
        net::IoResult r = conn.Read(reinterpret_cast<char*>(rbuf_.get()), kReadChunk);
        if (r.n > 0) {
            base::Error e = receive(rbuf_.get(), r.n);
            if (e) {
                {
                    auto lock = lockSession();
                    readErr_ = e;
                }
                startStreamTasks();  // for streams the read admitted before the failure
                // Let the writer send the GOAWAY, but not wait forever on a peer that stopped reading.
                conn.SetWriteDeadline(net::DeadlineIn(std::chrono::seconds(10)));
                return nullptr;
            }
            if (StreamPtr st = dispatch_.TakeReady(startNext)) {
                return st;
            }
        }
        if (r.err) {
            auto lock = lockSession();
            if (!dead_ && !net::IsEOF(r.err)) {
                readErr_ = r.err;
            }
            failLocked(net::IsEOF(r.err) ? base::Error() : r.err);
            return nullptr;
        }
    }
}

}  // namespace kelvane::http2
