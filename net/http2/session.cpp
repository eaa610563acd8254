#include "net/http2/session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "base/ascii.h"
#include "base/check.h"
#include "base/sprintf.h"
#include "base/task.h"
#include "net/errors.h"
#include "net/poller.h"

namespace kelvane::http2 {

const base::Error ErrStreamReset = base::Error::New("http2: stream reset");
const base::Error ErrStreamClosed = base::Error::New("http2: stream closed");
const base::Error ErrConnClosed = base::Error::New("http2: connection closed");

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
constexpr std::size_t kWriteBatch = std::size_t{1024} * 1024;
// Batches a finishing handler writes itself before it hands what remains to the writer task.
constexpr int kSelfWriteRounds = 4;
// Answers that a finishing handler's task writes together while further streams wait for their handlers.
constexpr std::size_t kAnswersPerWrite = 16;

Session* self(void* user) { return static_cast<Session*>(user); }

// Every callback catches at the C boundary: an exception inside nghttp2's stack would be undefined behaviour.
template <typename F>
int guarded(void* user, F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        self(user)->Log(std::string("http2: callback failed: ") + e.what());
    } catch (...) {
        self(user)->Log("http2: callback failed");
    }
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int cbBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded(user, [&] { return self(user)->onBeginHeaders(frame); });
}

int cbHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
             const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    return guarded(user, [&] {
        return self(user)->onHeader(frame, std::string_view(reinterpret_cast<const char*>(name), namelen),
                                    std::string_view(reinterpret_cast<const char*>(value), valuelen));
    });
}

int cbFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded(user, [&] { return self(user)->onFrameRecv(frame); });
}

int cbDataChunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data, std::size_t len,
                void* user) {
    return guarded(user, [&] { return self(user)->onDataChunk(flags, id, data, len); });
}

int cbStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    return guarded(user, [&] { return self(user)->onStreamClose(id, code); });
}

int cbFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded(user, [&] { return self(user)->onFrameSend(frame); });
}

int cbSendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
               nghttp2_data_source* source, void* user) {
    return guarded(user,
                   [&] { return self(user)->onSendData(frame, framehd, length, static_cast<Stream*>(source->ptr)); });
}

ssize_t cbDataRead(nghttp2_session*, std::int32_t id, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                   nghttp2_data_source* source, void* user) {
    try {
        return self(user)->onDataRead(id, length, flags, static_cast<Stream*>(source->ptr));
    } catch (...) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
}

ssize_t cbReadLength(nghttp2_session*, std::uint8_t, std::int32_t, std::int32_t sessionWindow,
                     std::int32_t streamWindow, std::uint32_t maxFrame, void*) {
    std::int64_t n = std::min<std::int64_t>({sessionWindow, streamWindow, maxFrame, 1 << 20});
    return static_cast<ssize_t>(std::max<std::int64_t>(n, 1));
}

// Fields that HTTP/2 forbids in a response; a handler copying an HTTP/1.1 answer may carry them.
bool hopByHop(const std::string& lower) {
    return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
           lower == "transfer-encoding" || lower == "upgrade";
}

nghttp2_nv makeNv(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Session::Session(Role role, SessionConfig cfg, StreamHandler onRequest)
    : role_(role),
      cfg_(std::move(cfg)),
      onRequest_(std::move(onRequest)),
      connCtx_(base::Context::Background()),
      dispatch_(cfg_.maxRunningStreams) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    connCtx_ = ctx;
    connCancel_ = cancel;

    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, cbBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, cbHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, cbFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, cbDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, cbStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, cbFrameSend);
    nghttp2_session_callbacks_set_send_data_callback(cbs, cbSendData);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, cbReadLength);

    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_no_http_messaging(opt, 1);
    // Enough CONTINUATION frames of the default 16 KiB size for the header list we announce.
    nghttp2_option_set_max_continuations(opt, cfg_.maxHeaderListSize / 16384 + 4);
    if (role_ == Role::Server) {
        nghttp2_option_set_stream_reset_rate_limit(opt, cfg_.resetBurst, cfg_.resetRate);
    }

    int rv = role_ == Role::Server ? nghttp2_session_server_new3(&ngh_, cbs, this, opt, alloc_.Mem())
                                   : nghttp2_session_client_new3(&ngh_, cbs, this, opt, alloc_.Mem());
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    KELVANE_CHECK(rv == 0, std::string("http2: session creation failed: ") + nghttp2_strerror(rv));

    std::vector<nghttp2_settings_entry> settings;
    if (role_ == Role::Server) {
        if (cfg_.extendedConnect) {
            settings.push_back({NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1});
        }
        settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, cfg_.maxConcurrentStreams});
    } else {
        settings.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
    }
    settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, cfg_.initialWindowSize});
    settings.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, cfg_.maxFrameSize});
    settings.push_back({NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, cfg_.headerTableSize});
    settings.push_back({NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, cfg_.maxHeaderListSize});
    nghttp2_submit_settings(ngh_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_session_set_local_window_size(ngh_, NGHTTP2_FLAG_NONE, 0, cfg_.connectionWindow);
}

Session::~Session() {
    Fail({});
    WaitStreams();
    nghttp2_session_del(ngh_);
}

std::unique_lock<std::mutex> Session::lockSession() {
    mu_.lock();
    return std::unique_lock(mu_.native(), std::adopt_lock);
}

void Session::Log(const std::string& text) const {
    if (cfg_.log) {
        cfg_.log(text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

Stream* Session::findLocked(std::int32_t id) {
    // streams_ holds the stream while nghttp2 knows it; once the connection is dead it holds none.
    return dead_ ? nullptr : static_cast<Stream*>(nghttp2_session_get_stream_user_data(ngh_, id));
}

void Session::notifyWriterLocked() {
    stalled_ = false;
    // Whoever writes now picks the frames up before it lets go; a wake-up with nothing to send is wasted.
    // Once signalled, the writer needs no further wake-up until it has looked (each would be a system call).
    if (!write_.Held() && !writerSignaled_ && (nghttp2_session_want_write(ngh_) != 0 || finishedLocked())) {
        writerSignaled_ = true;
        writerCv_.NotifyAll();
    }
}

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

bool Session::waitLocked(std::unique_lock<std::mutex>& lock, base::Condition& cv, net::Deadline deadline) {
    if (deadline == net::NoDeadline()) {
        cv.Wait(lock);
        return true;
    }
    return cv.WaitUntil(lock, deadline) || std::chrono::steady_clock::now() < deadline;
}

// ---- receiving ----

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

void Session::releaseEnded(std::vector<StreamPtr>& ended) {
    for (auto& st : ended) {
        if (st->cancel) {
            st->cancel();
        }
    }
    ended.clear();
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

int Session::onBeginHeaders(const nghttp2_frame* frame) {
    if (frame->hd.type != NGHTTP2_HEADERS) {
        return 0;
    }
    std::int32_t id = frame->hd.stream_id;
    if (role_ == Role::Server && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        StreamPtr st;
        ++spareUsed_;
        if (!spare_.empty()) {
            st = std::move(spare_.back());
            spare_.pop_back();
        } else {
            st = newStream();
        }
        st->id = id;
        nghttp2_session_set_stream_user_data(ngh_, id, st.get());
        streams_[id] = std::move(st);
        return 0;
    }
    Stream* st = findLocked(id);
    if (!st) {
        return 0;
    }
    if (role_ == Role::Server) {
        st->validator.BeginTrailers();
    } else if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
        st->respFields.clear();
        st->status = 0;
    }
    return 0;
}

int Session::onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
    Stream* st = findLocked(frame->hd.stream_id);
    if (!st || st->rejected) {
        return 0;
    }
    if (role_ == Role::Server) {
        if (!st->validator.OnField(name, value)) {
            st->rejected = true;  // the reset goes out when the frame is complete
        }
        return 0;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_RESPONSE) {
        return 0;  // response trailers are not used by our peers
    }
    if (name == ":status") {
        int status = 0;
        for (char c : value) {
            status = (c >= '0' && c <= '9' && status < 1000) ? status * 10 + (c - '0') : 1000;
        }
        st->status = status;
    } else if (st->respFields.size() < 10000) {
        st->respFields.emplace_back(name, value);
    }
    return 0;
}

int Session::onFrameRecv(const nghttp2_frame* frame) {
    std::int32_t id = frame->hd.stream_id;
    bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
        case NGHTTP2_HEADERS: {
            Stream* st = findLocked(id);
            if (!st || st->closed) {
                return 0;
            }
            if (role_ == Role::Server) {
                if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                    if (!st->rejected && !st->validator.OnHeadEnd(endStream) && st->validator.BadRequest()) {
                        // Answered here: no handler sees a request that must not go on.
                        if (endStream) {
                            st->endRemote();
                        }
                        st->respHead = ResponseHead(400, {});
                        finishLocked(st->shared_from_this());
                        return 0;
                    }
                    if (st->rejected || st->validator.Failed()) {
                        rejectLocked(*st, st->validator.Reason());
                        return 0;
                    }
                    if (endStream) {
                        st->endRemote();
                    }
                    st->endOnHead = endStream;
                    queueHandlerLocked(st->shared_from_this());
                } else {
                    if (st->rejected || !st->validator.OnTrailersEnd(endStream)) {
                        rejectLocked(*st, st->validator.Reason());
                        return 0;
                    }
                    st->endRemote();
                    st->readCv.NotifyAll();
                }
                return 0;
            }
            if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
                if (st->status >= 100 && st->status < 200 && !endStream) {
                    return 0;  // informational; the final head follows
                }
                st->headDone = true;
            }
            if (endStream) {
                st->endRemote();
            }
            st->readCv.NotifyAll();
            return 0;
        }
        case NGHTTP2_DATA: {
            if (!endStream) {
                return 0;
            }
            Stream* st = findLocked(id);
            if (!st || st->closed) {
                return 0;
            }
            if (role_ == Role::Server && !st->validator.OnEndStream()) {
                rejectLocked(*st, st->validator.Reason());
                return 0;
            }
            st->endRemote();
            st->readCv.NotifyAll();
            return 0;
        }
        case NGHTTP2_PING:
            if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
                ++pingsAcked_;
                pingCv_.NotifyAll();
            }
            return 0;
        default:
            return 0;
    }
}

int Session::onDataChunk(std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len) {
    Stream* st = findLocked(id);
    if (st && !st->closed && role_ == Role::Server && !st->validator.OnData(len)) {
        rejectLocked(*st, st->validator.Reason());
    }
    if (!st || st->closed || st->dropsInbound()) {
        nghttp2_session_consume_connection(ngh_, len);
        if (st && !st->closed && st->hijacked && st->localEnd() && !st->remoteEnded()) {
            // A taken-over stream that we closed still receives: reset it once our END_STREAM is out.
            if (st->endSent()) {
                nghttp2_submit_rst_stream(ngh_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
            } else {
                st->rstAfterEnd = true;
            }
        }
        return 0;
    }
    st->in.Append(pool_, reinterpret_cast<const char*>(data), len);
    connBuffered_ += len;
    if (connBuffered_ <= cfg_.connectionBufferBudget) {
        nghttp2_session_consume_connection(ngh_, len);
    } else {
        connOwed_ += len;
    }
    st->readCv.NotifyAll();
    return 0;
}

int Session::onStreamClose(std::int32_t id, std::uint32_t code) {
    auto it = streams_.find(id);
    if (it == streams_.end()) {
        return 0;
    }
    StreamPtr st = std::move(it->second);
    streams_.erase(it);
    if (!st->closed) {
        if (code == NGHTTP2_NO_ERROR && st->remoteEnded()) {
            // An orderly end: unread bytes stay readable.
            st->closed = true;
            st->gone.store(true);
            st->err = ErrStreamClosed;
            st->out.Clear(pool_);
            st->readCv.NotifyAll();
            st->writeCv.NotifyAll();
            if (st->hijacked && !st->finished) {
                // Both directions ended in order while the handler still moves the last bytes it read: its
                // context ends when it returns, so that nothing waiting on the context cuts that short.
                st->cancelOnFinish = true;
            } else {
                // Canceled, and most often freed, by whoever lets the lock go next.
                ended_.push_back(st);
            }
        } else {
            closeStreamLocked(*st, ErrStreamReset);
        }
    }
    dispatch_.Unqueue(st);
    return 0;
}

void Session::rejectLocked(Stream& st, const std::string& why) {
    st.rejected = true;
    nghttp2_submit_rst_stream(ngh_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_PROTOCOL_ERROR);
    // A handler already running (a body longer than announced) reads why its stream ended.
    closeStreamLocked(st, base::Errorf("%w: %s", ErrStreamReset, why));
    notifyWriterLocked();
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

// ---- sending ----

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

bool Session::finishedLocked() {
    return dead_ || (nghttp2_session_want_read(ngh_) == 0 && nghttp2_session_want_write(ngh_) == 0);
}

bool Session::Finished() {
    auto lock = lockSession();
    return finishedLocked();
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

ssize_t Session::onDataRead(std::int32_t, std::size_t length, std::uint32_t* flags, Stream* st) {
    if (st->closed) {
        return NGHTTP2_ERR_DEFERRED;
    }
    if (st->out.empty()) {
        if (st->localEnd()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        st->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(length, st->out.size());
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == st->out.size() && st->localEnd()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
}

int Session::onSendData(nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length, Stream* st) {
    if (sink_ == nullptr) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    sink_->insert(sink_->end(), framehd, framehd + 9);
    if (frame->data.padlen > 0) {
        sink_->push_back(static_cast<char>(frame->data.padlen - 1));
    }
    std::size_t got = st->out.TakeInto(pool_, *sink_, length);
    if (got < length) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;  // cannot happen: the read callback offered what is queued
    }
    if (frame->data.padlen > 1) {
        sink_->insert(sink_->end(), frame->data.padlen - 1, '\0');
    }
    st->writeCv.NotifyAll();
    return 0;
}

int Session::onFrameSend(const nghttp2_frame* frame) {
    if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        return 0;
    }
    Stream* st = findLocked(frame->hd.stream_id);
    if (!st) {
        return 0;
    }
    st->outbound = Stream::Outbound::Ended;
    if (st->rstAfterEnd && !st->remoteEnded() && !st->closed) {
        st->rstAfterEnd = false;
        nghttp2_submit_rst_stream(ngh_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
}

// ---- connection lifetime ----

void Session::failLocked(base::Error err) {
    if (dead_) {
        return;
    }
    dead_ = true;
    deadErr_ = std::move(err);
    releaseEnded(ended_);
    for (auto& [id, st] : streams_) {
        closeStreamLocked(*st, ErrConnClosed);
    }
    streams_.clear();
    dispatch_.DropQueued();
    connCancel_();
    writerCv_.NotifyAll();
    pingCv_.NotifyAll();
}

void Session::Fail(base::Error err) {
    auto lock = lockSession();
    failLocked(std::move(err));
}

void Session::WaitStreams() { dispatch_.StopAndWait(); }

base::Error Session::Run(const net::ConnPtr& conn) {
    {
        auto lock = lockSession();
        conn_ = conn;
        write_.Buf().reserve(kWriteBatch + (std::size_t{2} << 20));
        // Our SETTINGS and window update are taken out before the reader starts, so that they precede whatever
        // the peer's first frames call for (the writer below writes them first).
        (void)write_.TryTake();  // free: no other task runs yet
        write_.Buf().clear();
        produceLocked(write_.Buf(), kWriteBatch);
    }
    rbuf_.resize(kReadChunk);
    base::WaitGroup readers;
    readers.Add(1);
    base::Go([this, conn, &readers] { readerTask(conn, readers); });

    base::Error writeErr;
    {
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
        writeErr = writeErr_;
        conn_ = nullptr;
    }
    conn->Close();
    readers.Wait();
    Fail({});
    WaitStreams();
    auto lock = lockSession();
    if (readErr_) {
        return readErr_;
    }
    return writeErr;
}

void Session::readerTask(const net::ConnPtr& conn, base::WaitGroup& readers) {
    bool startNext = false;
    StreamPtr first = readUntilStreams(*conn, startNext);
    if (first) {
        // This task serves the streams the batch brought (it is awake, a woken task would take a while to
        // run) and a new task takes over the reading: only one reads at a time.
        readers.Add(1);
        base::Go([this, conn, &readers] { readerTask(conn, readers); });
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
        // as the last read asked for, so that a quiet connection holds few.
        std::size_t want = std::clamp(spareUsed_, kMinSpareStreams, kMaxSpareStreams);
        spareUsed_ = 0;
        while (spare_.size() < want) {
            spare_.push_back(newStream());
        }
        net::IoResult r = conn.Read(reinterpret_cast<char*>(rbuf_.data()), rbuf_.size());
        if (r.n > 0) {
            base::Error e = receive(rbuf_.data(), r.n);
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

// ---- stream operations ----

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
            return {0, st->hijacked ? net::ErrClosed : ErrStreamClosed};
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

net::IoResult Session::WriteStream(const StreamPtr& st, const char* buf, std::size_t len,
                                   std::chrono::nanoseconds silence) {
    auto lock = lockSession();
    std::size_t done = 0;
    // Armed when the stream's buffer is full, dropped again when the peer has made room.
    net::Deadline silentUntil{};
    while (done < len || len == 0) {
        if (st->writeDeadline != net::NoDeadline() && std::chrono::steady_clock::now() >= st->writeDeadline) {
            return {done, base::Error::Make<net::TimeoutError>()};
        }
        if (silentUntil != net::NoDeadline() && std::chrono::steady_clock::now() >= silentUntil) {
            return {done, base::Error::Make<net::TimeoutError>()};
        }
        if (st->closed) {
            return {done, st->err};
        }
        if (st->localEnd() || st->finished) {
            return {done, st->hijacked ? net::ErrClosed : ErrStreamClosed};
        }
        if (len == 0) {
            return {0, {}};
        }
        if (role_ == Role::Server && !st->headSubmitted()) {
            base::Error e = submitHeadLocked(st, true);
            if (e) {
                return {done, e};
            }
        }
        std::size_t space = cfg_.streamSendBuffer > st->out.size() ? cfg_.streamSendBuffer - st->out.size() : 0;
        if (space == 0) {
            if (silence.count() > 0 && silentUntil == net::NoDeadline()) {
                silentUntil = net::DeadlineIn(silence);
            }
            net::Deadline until = st->writeDeadline;
            if (silentUntil != net::NoDeadline() && (until == net::NoDeadline() || silentUntil < until)) {
                until = silentUntil;
            }
            waitLocked(lock, st->writeCv, until);
            continue;
        }
        silentUntil = {};
        std::size_t k = std::min(space, len - done);
        st->out.Append(pool_, buf + done, k);
        done += k;
        resumeLocked(*st);
    }
    return {done, {}};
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
        if (hopByHop(lower)) {
            continue;
        }
        for (const auto& v : values) {
            fields.push_back(lower);
            fields.push_back(v);
        }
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
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = cbDataRead;
    int rv = nghttp2_submit_response(ngh_, st->id, nva.data(), nva.size(), withBody ? &prd : nullptr);
    if (rv != 0) {
        return base::Error::New(std::string("http2: ") + nghttp2_strerror(rv));
    }
    st->outbound = withBody ? Stream::Outbound::Open : Stream::Outbound::Ending;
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
    if (st->finished) {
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
    st->outbound = Stream::Outbound::Ending;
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
            // meanwhile), not one write per answer.
            std::size_t queued = completions_.Queued();
            bool write = (unsent_ + queued >= kAnswersPerWrite || !dispatch_.ReadyWaiting()) && claimWriteLocked();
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

bool Session::claimWriteLocked() { return conn_ && !dead_ && write_.TryTake(); }

void Session::finishLocked(const StreamPtr& st) {
    st->finished = true;
    if (st->cancelOnFinish) {
        st->cancelOnFinish = false;
        ended_.push_back(st);
    }
    if (!st->closed) {
        if (!st->localEnd()) {
            if (!st->headSubmitted()) {
                submitHeadLocked(st, false);
            } else {
                st->outbound = Stream::Outbound::Ending;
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
            } else {
                st->rstAfterEnd = true;
            }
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
    st->hijacked = true;
}

void Session::SetResponseHead(const StreamPtr& st, std::vector<std::string> head) {
    auto lock = lockSession();
    if (!st->headSubmitted()) {
        st->respHead = std::move(head);
    }
}

// ---- stream tasks ----

void Session::queueHandlerLocked(const StreamPtr& st) { dispatch_.Admit(st); }

void Session::startStreamTasks() {
    if (dispatch_.ClaimTaskStart()) {
        base::Go([this] { streamTask(); });
    }
}

void Session::streamTask() {
    bool startNext = false;
    StreamPtr st = dispatch_.TakeForStartedTask(startNext);
    serveStreams(std::move(st), startNext);
}

void Session::serveStreams(StreamPtr st, bool startNext) {
    while (st) {
        if (startNext) {
            base::Go([this] { streamTask(); });
        }
        try {
            onRequest_(st);
        } catch (const std::exception& e) {
            Log(std::string("http2: handler failed: ") + e.what());
            FinishStream(st);
        } catch (...) {
            Log("http2: handler failed");
            FinishStream(st);
        }
        st = dispatch_.TakeAfterHandler(startNext);
    }
}

// ---- client side ----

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
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = cbDataRead;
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

base::Error Session::Ping(std::chrono::nanoseconds timeout) {
    auto lock = lockSession();
    if (dead_) {
        return ErrConnClosed;
    }
    std::uint64_t target = ++pingsSent_;
    nghttp2_submit_ping(ngh_, NGHTTP2_FLAG_NONE, nullptr);
    notifyWriterLocked();
    bool ok = pingCv_.WaitFor(lock, timeout, [&] { return dead_ || pingsAcked_ >= target; });
    if (pingsAcked_ >= target) {
        return {};
    }
    if (!ok) {
        return base::Error::Make<net::TimeoutError>();
    }
    return ErrConnClosed;
}

void Session::Shutdown() {
    auto lock = lockSession();
    if (!dead_) {
        nghttp2_session_terminate_session(ngh_, NGHTTP2_NO_ERROR);
        notifyWriterLocked();
    }
}

std::size_t Session::OpenStreams() {
    auto lock = lockSession();
    return streams_.size();
}

std::size_t Session::RunningStreamTasks() { return dispatch_.Running(); }

std::size_t Session::BufferedBytes() {
    auto lock = lockSession();
    return connBuffered_;
}

}  // namespace kelvane::http2
