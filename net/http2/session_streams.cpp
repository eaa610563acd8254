// The stream operations that handlers (server) and callers (client) call: each takes `mu_` itself; the
// ...Locked helpers expect it held. `FlushHead` may take the write role.
#include "net/http2/session.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "net/errors.h"
#include "net/poller.h"

namespace kelvane::http2 {

namespace {

// The unsent bytes a stream may always hold, whatever the peer's window (see `sendLimitLocked`): two DATA frames
// of the default size ready when the window opens, and what a stalled stream pins.
constexpr std::size_t kSendFloor = std::size_t{32} * 1024;

// Fields that HTTP/2 forbids in a response; a handler copying an HTTP/1.1 answer may carry them.
bool hopByHop(std::string_view lower) {
    // As views: names of another length are told apart by their size alone.
    using namespace std::string_view_literals;
    return lower == "connection"sv || lower == "keep-alive"sv || lower == "proxy-connection"sv ||
           lower == "transfer-encoding"sv || lower == "upgrade"sv;
}

// Why st takes no more bytes from its writer (its write deadline passed, it closed, or our side ended), else
// nothing. Under the session lock.
base::Error writeEnded(const Stream& st) {
    if (st.writeDeadline != net::NoDeadline() && std::chrono::steady_clock::now() >= st.writeDeadline) {
        return base::Error::Make<net::TimeoutError>();
    }
    if (st.closed) {
        return st.err;
    }
    if (st.localEnd() || st.handlerDone()) {
        return st.takenOver() ? net::ErrClosed : ErrStreamClosed;
    }
    return {};
}

nghttp2_nv makeNv(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

bool Session::waitLocked(std::unique_lock<std::mutex>& lock, base::Condition& cv, net::Deadline deadline) {
    if (deadline == net::NoDeadline()) {
        cv.Wait(lock);
        return true;
    }
    return cv.WaitUntil(lock, deadline) || std::chrono::steady_clock::now() < deadline;
}

void Session::closeStreamLocked(Stream& st, base::Error err) {
    if (st.closed) {
        return;
    }
    st.closed = true;
    st.gone.store(true);
    st.err = std::move(err);
    if (!st.in.empty()) {
        connBuffered_ -= st.in.size();
        st.in.Clear(pool_);
        if (!dead_) {
            releaseConnCreditLocked();
        }
    }
    st.out.Clear(pool_);
    st.readCv.NotifyAll();
    st.writeCv.NotifyAll();
    if (st.cancel) {
        st.cancel();
    }
}

void Session::consumeLocked(Stream& st, std::size_t n) {
    connBuffered_ -= n;
    if (!st.closed) {
        nghttp2_session_consume_stream(ngh_, st.id, n);
    }
    releaseConnCreditLocked();
    if (nghttp2_session_want_write(ngh_) != 0) {
        notifyWriterLocked();
    }
}

void Session::releaseConnCreditLocked() {
    if (connOwed_ > 0 && connBuffered_ < cfg_.connectionBufferBudget) {
        nghttp2_session_consume_connection(ngh_, connOwed_);
        connOwed_ = 0;
    }
}

// ---- server and client streams ----

net::IoResult Session::ReadStream(const StreamPtr& st, char* buf, std::size_t len, net::Deadline waitUntil) {
    auto lock = lockSession();
    for (;;) {
        if (st->readDeadline != net::NoDeadline() && std::chrono::steady_clock::now() >= st->readDeadline) {
            return {0, base::Error::Make<net::TimeoutError>()};
        }
        if (!st->in.empty()) {
            if (len == 0) {
                return {0, {}};
            }
            std::size_t n = st->in.Take(pool_, buf, len);
            consumeLocked(*st, n);
            return {n, {}};
        }
        if (st->remoteEnded() && !st->dropsInbound()) {
            return {0, net::ErrEOF};
        }
        if (st->dropsInbound()) {
            return {0, st->takenOver() ? net::ErrClosed : ErrStreamClosed};
        }
        if (st->closed) {
            return {0, st->err};
        }
        net::Deadline until = st->readDeadline;
        if (waitUntil != net::NoDeadline()) {
            if (std::chrono::steady_clock::now() >= waitUntil) {
                return {0, net::ErrWouldBlock};
            }
            until = until == net::NoDeadline() ? waitUntil : std::min(until, waitUntil);
        }
        waitLocked(lock, st->readCv, until);
    }
}

namespace {

// One readiness wait of a stream's reader: whichever comes first, the stream's read wake-up or the read
// deadline, hands fn to the poller; the other then finds nothing to do.
struct readableWait {
    std::mutex mu;
    std::function<void()> fn;
    net::Poller::Id timer = 0;

    void Fire() {
        std::function<void()> f;
        net::Poller::Id t = 0;
        {
            std::lock_guard lock(mu);
            f = std::move(fn);
            fn = nullptr;
            t = std::exchange(timer, 0);
        }
        if (!f) {
            return;
        }
        if (t != 0) {
            net::Poller::Get().Cancel(t, false);
        }
        net::Poller::Get().Post(std::move(f));
    }
};

}  // namespace

bool Session::NotifyReadable(const StreamPtr& st, std::function<void()> fn) {
    auto lock = lockSession();
    const bool late = st->readDeadline != net::NoDeadline() && std::chrono::steady_clock::now() >= st->readDeadline;
    if (late || !st->in.empty() || st->remoteEnded() || st->dropsInbound() || st->closed) {
        net::Poller::Get().Post(std::move(fn));
        return true;
    }
    auto wait = std::make_shared<readableWait>();
    wait->fn = std::move(fn);
    if (st->readDeadline != net::NoDeadline()) {
        std::lock_guard wl(wait->mu);
        wait->timer = net::Poller::Get().Wait(-1, st->readDeadline, [wait] { wait->Fire(); });
        if (wait->timer == 0) {
            return false;
        }
    }
    // Every change a reader waits for notifies readCv under the session lock.
    st->readCv.OnNextNotify([wait] { wait->Fire(); });
    return true;
}

net::IoResult Session::roomLocked(std::unique_lock<std::mutex>& lock, const StreamPtr& st,
                                  std::chrono::nanoseconds silence, bool wait, bool byWindow) {
    // Armed when the stream's buffer is full.
    net::Deadline silentUntil{};
    for (;;) {
        if (silentUntil != net::NoDeadline() && std::chrono::steady_clock::now() >= silentUntil) {
            return {0, base::Error::Make<net::TimeoutError>()};
        }
        if (base::Error e = writeEnded(*st); e) {
            return {0, e};
        }
        if (role_ == Role::Server && !st->headSubmitted()) {
            base::Error e = submitHeadLocked(st, true);
            if (e) {
                return {0, e};
            }
        }
        std::size_t space = 0;
        if (byWindow) {
            // What goes without the peer's help: the buffered bytes that its window lets go make room for as
            // many, and the floor stays once it is used up.
            const std::size_t reach = peerWindowLocked(*st) + std::min(kSendFloor, cfg_.streamSendBuffer);
            space = reach > st->out.size() ? reach - st->out.size() : 0;
        } else {
            const std::size_t limit = sendLimitLocked(*st);
            space = limit > st->out.size() ? limit - st->out.size() : 0;
        }
        if (space > 0 || !wait) {
            return {space, {}};
        }
        if (silence.count() > 0 && silentUntil == net::NoDeadline()) {
            silentUntil = net::DeadlineIn(silence);
        }
        net::Deadline until = st->writeDeadline;
        if (silentUntil != net::NoDeadline() && (until == net::NoDeadline() || silentUntil < until)) {
            until = silentUntil;
        }
        waitLocked(lock, st->writeCv, until);
    }
}

net::IoResult Session::WriteStream(const StreamPtr& st, const char* buf, std::size_t len,
                                   std::chrono::nanoseconds silence) {
    auto lock = lockSession();
    if (len == 0) {
        return {0, writeEnded(*st)};  // whether the stream still takes bytes, without sending its head for nothing
    }
    std::size_t done = 0;
    while (done < len) {
        net::IoResult room = roomLocked(lock, st, silence, true, false);
        if (room.err) {
            return {done, room.err};
        }
        std::size_t k = std::min(room.n, len - done);
        st->out.Append(pool_, buf + done, k);
        done += k;
        resumeLocked(*st);
    }
    return {done, {}};
}

net::IoResult Session::StreamRoom(const StreamPtr& st, bool wait, std::chrono::nanoseconds silence) {
    auto lock = lockSession();
    return roomLocked(lock, st, silence, wait, true);
}

std::size_t Session::peerWindowLocked(const Stream& st) {
    const std::int32_t stream = nghttp2_session_get_stream_remote_window_size(ngh_, st.id);
    const std::int32_t conn = nghttp2_session_get_remote_window_size(ngh_);
    return static_cast<std::size_t>(std::max(0, std::min(stream, conn)));
}

std::size_t Session::sendLimitLocked(const Stream& st) {
    // What the peer lets go now and a floor so that bytes are ready when its window opens: a client that takes
    // nothing pins the floor, not the whole send buffer.
    return std::min(cfg_.streamSendBuffer, std::max(kSendFloor, peerWindowLocked(st)));
}

void Session::resumeLocked(Stream& st) {
    if (st.deferred) {
        st.deferred = false;
        nghttp2_session_resume_data(ngh_, st.id);
    }
    notifyWriterLocked();
}

std::vector<std::string> ResponseHead(int status, const http::Header& header) {
    std::vector<std::string> fields;
    fields.reserve(2 + 2 * header.raw().size());
    fields.emplace_back(":status");
    fields.emplace_back(std::to_string(status == 0 ? 200 : status));
    for (const auto& [key, values] : header.raw()) {
        std::string lower = base::ToLowerAscii(key);
        if (values.empty() || hopByHop(lower)) {
            continue;
        }
        for (std::size_t i = 0; i + 1 < values.size(); ++i) {
            fields.push_back(lower);
            fields.push_back(values[i]);
        }
        fields.push_back(std::move(lower));
        fields.push_back(values.back());
    }
    return fields;
}

base::Error Session::submitHeadLocked(const StreamPtr& st, bool withBody) {
    if (st->headSubmitted()) {
        return {};
    }
    if (st->closed) {
        return st->err;
    }
    if (st->respHead.empty()) {
        st->respHead = ResponseHead(200, {});
    }
    const std::vector<std::string>& fields = st->respHead;
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size() / 2);
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        nva.push_back(makeNv(fields[i], fields[i + 1]));
    }
    nghttp2_data_provider prd = dataProvider(*st);
    int rv = nghttp2_submit_response(ngh_, st->id, nva.data(), nva.size(), withBody ? &prd : nullptr);
    if (rv != 0) {
        return base::Error::New(std::string("http2: ") + nghttp2_strerror(rv));
    }
    st->outbound = withBody ? Stream::Outbound::Open : st->ending();
    // nghttp2 has its copy: the fields need not stay for the stream's life (days, for a tunnel).
    std::vector<std::string>().swap(st->respHead);
    notifyWriterLocked();
    return {};
}

base::Error Session::FlushHead(const StreamPtr& st) {
    auto lock = lockSession();
    if (st->closed) {
        return st->err;
    }
    if (st->handlerDone()) {
        return ErrStreamClosed;
    }
    bool write = claimWriteLocked();
    base::Error err = submitHeadLocked(st, true);
    if (write) {
        drainLocked(lock, 1);
    }
    return err;
}

void Session::EndLocal(const StreamPtr& st) {
    auto lock = lockSession();
    if (st->closed || st->localEnd()) {
        return;
    }
    if (role_ == Role::Server && !st->headSubmitted()) {
        submitHeadLocked(st, false);
        return;
    }
    st->outbound = st->ending();
    resumeLocked(*st);
}

void Session::DiscardInbound(const StreamPtr& st) {
    auto lock = lockSession();
    st->dropInbound();
    if (!st->in.empty()) {
        std::size_t n = st->in.size();
        st->in.Clear(pool_);
        consumeLocked(*st, n);
    }
    st->readCv.NotifyAll();
}

base::Error Session::ResetStream(const StreamPtr& st, std::uint32_t code) {
    auto lock = lockSession();
    if (st->closed) {
        return {};
    }
    if (!dead_) {
        nghttp2_submit_rst_stream(ngh_, NGHTTP2_FLAG_NONE, st->id, code);
        notifyWriterLocked();
    }
    closeStreamLocked(*st, ErrStreamClosed);
    return {};
}

void Session::FinishStream(const StreamPtr& st) {
    auto lock = lockSession();
    finishLocked(st);
}

void Session::completeLocked(const StreamPtr& st, std::vector<std::string>& head, const std::string& data) {
    if (!head.empty() && !st->headSubmitted()) {
        st->respHead = std::move(head);
    }
    if (!data.empty() && !st->closed && !st->localEnd()) {
        if (!st->headSubmitted()) {
            submitHeadLocked(st, true);
        }
        st->out.Append(pool_, data.data(), data.size());
        resumeLocked(*st);
    }
    finishLocked(st);
    ++unsent_;
}

void Session::finishLocked(const StreamPtr& st) {
    if (st->finishHandler()) {
        ended_.push_back(st);  // its context ends now, and it is dropped, once the lock is let go
    }
    if (!st->closed) {
        if (!st->localEnd()) {
            if (!st->headSubmitted()) {
                submitHeadLocked(st, false);
            } else {
                st->outbound = st->ending();
                resumeLocked(*st);
            }
        }
        if (!st->remoteEnded()) {
            // An unread request body: take no more of it, and reset once our END_STREAM is out.
            st->dropInbound();
            if (!st->in.empty()) {
                std::size_t n = st->in.size();
                st->in.Clear(pool_);
                consumeLocked(*st, n);
            }
            if (st->endSent()) {
                nghttp2_submit_rst_stream(ngh_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
                notifyWriterLocked();
            } else if (st->outbound == Stream::Outbound::Ending) {
                st->outbound = Stream::Outbound::EndingReset;  // queued before the handler returned
            }
            // Still Idle (nghttp2 could not take the head): the END_STREAM that a later `EndLocal` queues is
            // followed by the reset too (`ending`).
        }
    }
    st->readCv.NotifyAll();
    st->writeCv.NotifyAll();
}

void Session::SetDeadlines(const StreamPtr& st, bool read, bool write, net::Deadline t) {
    auto lock = lockSession();
    if (read) {
        st->readDeadline = t;
        st->readCv.NotifyAll();
    }
    if (write) {
        st->writeDeadline = t;
        st->writeCv.NotifyAll();
    }
}

void Session::MarkHijacked(const StreamPtr& st) {
    auto lock = lockSession();
    st->takeOver();
}

void Session::SetResponseHead(const StreamPtr& st, std::vector<std::string> head) {
    auto lock = lockSession();
    if (!st->headSubmitted()) {
        st->respHead = std::move(head);
    }
}

// ---- client streams ----

base::Result<StreamPtr> Session::SubmitRequest(const std::vector<std::pair<std::string, std::string>>& fields,
                                               bool endStream) {
    auto lock = lockSession();
    if (dead_) {
        return deadErr_ ? deadErr_ : ErrConnClosed;
    }
    auto st = std::make_shared<Stream>(*this, -1, cfg_);
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [n, v] : fields) {
        nva.push_back(makeNv(n, v));
    }
    nghttp2_data_provider prd = dataProvider(*st);
    std::int32_t id =
        nghttp2_submit_request(ngh_, nullptr, nva.data(), nva.size(), endStream ? nullptr : &prd, st.get());
    if (id < 0) {
        return base::Error::New(std::string("http2: ") + nghttp2_strerror(id));
    }
    st->id = id;
    st->outbound = endStream ? Stream::Outbound::Ending : Stream::Outbound::Open;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    st->ctx = std::move(ctx);
    st->cancel = std::move(cancel);
    streams_[id] = st;
    notifyWriterLocked();
    return st;
}

base::Error Session::WaitResponse(const StreamPtr& st, net::Deadline deadline) {
    auto lock = lockSession();
    for (;;) {
        if (st->headDone) {
            return {};
        }
        if (st->closed) {
            return st->err;
        }
        if (deadline != net::NoDeadline() && std::chrono::steady_clock::now() >= deadline) {
            return base::Error::Make<net::TimeoutError>();
        }
        waitLocked(lock, st->readCv, deadline);
    }
}

}  // namespace kelvane::http2
