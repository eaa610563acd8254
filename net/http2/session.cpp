// Construction, the connection's lifetime (`Run`, `Fail`) and serving (the stream tasks), pings and shutdown: the
// public functions take `mu_`, the ...Locked ones expect it. The other roles: session_{reader,writer,...}.cpp.
#include "net/http2/session.h"

#include <cstdio>
#include <exception>

#include "base/check.h"
#include "base/task.h"
#include "net/errors.h"

namespace kelvane::http2 {

const base::Error& ErrStreamReset = base::Error::Lasting("http2: stream reset");
const base::Error& ErrStreamClosed = base::Error::Lasting("http2: stream closed");
const base::Error& ErrConnClosed = base::Error::Lasting("http2: connection closed");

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
    setCallbacks(cbs);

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

void Session::releaseEnded(std::vector<StreamPtr>& ended) {
    for (auto& st : ended) {
        if (st->cancel) {
            st->cancel();
        }
    }
    ended.clear();
}

bool Session::finishedLocked() {
    return dead_ || (nghttp2_session_want_read(ngh_) == 0 && nghttp2_session_want_write(ngh_) == 0);
}

bool Session::Finished() {
    auto lock = lockSession();
    return finishedLocked();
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
        primeWriterLocked();
    }
    base::WaitGroup readers;
    startReader(conn, readers);
    base::Error writeErr = writeUntilFinished();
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
        bool handedOn = false;
        try {
            handedOn = onRequest_(st);
        } catch (const std::exception& e) {
            Log(std::string("http2: handler failed: ") + e.what());
            FinishStream(st);
        } catch (...) {
            Log("http2: handler failed");
            FinishStream(st);
        }
        st = dispatch_.TakeAfterHandler(startNext, handedOn);
    }
}

void Session::EndHandedOn() {
    if (dispatch_.EndHandedOn()) {
        startStreamTasks();
    }
}

// ---- connection-wide operations ----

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
