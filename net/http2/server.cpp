#include "net/http2/server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>

#include "base/sprintf.h"
#include "net/errors.h"
#include "net/poller.h"
#include "platform/fallback_log.h"

namespace kelvane::http2 {

namespace {

const base::Error& errAlreadyClosed = base::Error::Lasting("http2: stream already closed");

// The request body and the taken-over stream read the same inbound bytes.
class streamBody : public http::Body {
  public:
    explicit streamBody(StreamPtr st) : st_(std::move(st)) {}
    net::IoResult Read(char* buf, std::size_t len) override { return st_->session.ReadStream(st_, buf, len); }
    void Close() override { st_->session.DiscardInbound(st_); }

  private:
    StreamPtr st_;
};

class emptyBody : public http::Body {
  public:
    net::IoResult Read(char*, std::size_t) override { return {0, net::ErrEOF}; }
};

class streamConn : public http::StreamConn {
  public:
    streamConn(StreamPtr st, std::string remote, std::chrono::nanoseconds writeTimeout)
        : st_(std::move(st)), remote_(std::move(remote)), writeTimeout_(writeTimeout) {}
    ~streamConn() override = default;

    net::IoResult Read(char* buf, std::size_t len) override {
        if (closed_.load()) {
            return {0, net::ErrClosed};
        }
        return st_->session.ReadStream(st_, buf, len);
    }
    net::IoResult ReadWithin(char* buf, std::size_t len, std::chrono::nanoseconds wait) override {
        if (closed_.load()) {
            return {0, net::ErrClosed};
        }
        return st_->session.ReadStream(st_, buf, len, net::DeadlineIn(wait));
    }
    bool NotifyReadable(std::function<void()> fn) override {
        if (closed_.load()) {
            net::Poller::Get().Post(std::move(fn));
            return true;
        }
        return st_->session.NotifyReadable(st_, std::move(fn));
    }
    net::IoResult Write(const char* buf, std::size_t len) override {
        if (closed_.load()) {
            return {0, net::ErrClosed};
        }
        return st_->session.WriteStream(st_, buf, len, writeTimeout_);
    }
    base::Error Close() override {
        if (closed_.exchange(true)) {
            return errAlreadyClosed;
        }
        // Our END_STREAM follows the queued bytes; what the peer still sends gets the stream reset.
        st_->session.DiscardInbound(st_);
        st_->session.EndLocal(st_);
        return {};
    }
    base::Error CloseWrite() override {
        if (closed_.load()) {
            return errAlreadyClosed;
        }
        // END_STREAM after the queued bytes; what the peer sends is still read.
        st_->session.EndLocal(st_);
        return {};
    }
    base::Error SetDeadline(net::Deadline t) override {
        if (closed_.load()) {
            return errAlreadyClosed;
        }
        st_->session.SetDeadlines(st_, true, true, t);
        return {};
    }
    base::Error SetReadDeadline(net::Deadline t) override {
        if (closed_.load()) {
            return errAlreadyClosed;
        }
        st_->session.SetDeadlines(st_, true, false, t);
        return {};
    }
    base::Error SetWriteDeadline(net::Deadline t) override {
        if (closed_.load()) {
            return errAlreadyClosed;
        }
        st_->session.SetDeadlines(st_, false, true, t);
        return {};
    }
    [[nodiscard]] net::Addr LocalAddr() const override {
        return {"h2stream", base::Sprintf("stream %d", static_cast<int>(st_->id))};
    }
    [[nodiscard]] net::Addr RemoteAddr() const override { return {"h2stream", remote_}; }
    [[nodiscard]] std::int32_t StreamID() const override { return st_->id; }

  private:
    StreamPtr st_;
    std::string remote_;
    std::chrono::nanoseconds writeTimeout_;  // the writer's, when it was taken over
    std::atomic<bool> closed_{false};
};

class streamWriter : public ResponseWriter, public std::enable_shared_from_this<streamWriter> {
  public:
    streamWriter(StreamPtr st, const std::string& remote) : st_(std::move(st)), remote_(remote) {}

    http::Header& GetHeader() override { return header_; }

    void WriteHeader(int status) override {
        if (wrote_ || status < 200 || status > 999) {
            return;  // informational answers are not passed on
        }
        wrote_ = true;
        head_ = ResponseHead(status, header_);  // later changes to the map do not reach this head
        if (hijacked_) {
            ensureHead();
        }
    }

    net::IoResult Write(const char* buf, std::size_t len) override {
        if (!wrote_) {
            WriteHeader(200);
        }
        if (st_->gone.load()) {
            return st_->session.WriteStream(st_, buf, len);  // reports why the stream ended
        }
        if (!hijacked_ && pending_.size() + len <= kBuffered) {
            // Small writes wait here (no lock, no wake-up) until the buffer fills, Flush or the end.
            pending_.append(buf, len);
            return {len, {}};
        }
        if (base::Error e = flushPending(); e) {
            return {0, e};
        }
        if (!hijacked_ && len < kBuffered) {
            pending_.append(buf, len);
            return {len, {}};
        }
        ensureHead();
        return st_->session.WriteStream(st_, buf, len, writeTimeout_);
    }

    net::IoResult Room(bool wait) override {
        if (!wrote_) {
            WriteHeader(200);
        }
        if (base::Error e = flushPending(); e) {
            return {0, e};
        }
        ensureHead();
        return st_->session.StreamRoom(st_, wait, writeTimeout_);
    }

    base::Error Flush() override {
        if (!wrote_) {
            WriteHeader(200);
        }
        if (base::Error e = flushPending(); e) {
            return e;
        }
        ensureHead();
        return st_->session.FlushHead(st_);
    }
    [[nodiscard]] bool CanFlush() const override { return true; }

    base::Result<std::shared_ptr<net::Conn>> Hijack() override {
        if (hijacked_) {
            return base::Error::New("http2: stream already taken over");
        }
        flushPending();
        if (wrote_) {
            ensureHead();
        }
        hijacked_ = true;
        st_->session.MarkHijacked(st_);
        return std::shared_ptr<net::Conn>(std::make_shared<streamConn>(st_, remote_, writeTimeout_));
    }
    [[nodiscard]] bool CanHijack() const override { return true; }

    void SetWriteTimeout(std::chrono::nanoseconds d) override { writeTimeout_ = d; }
    // What was sent so far must not pass for the whole answer: RST_STREAM, never END_STREAM.
    base::Error Abort() override { return st_->session.ResetStream(st_, NGHTTP2_INTERNAL_ERROR); }

    base::Error Close() override { return st_->session.ResetStream(st_, NGHTTP2_CANCEL); }
    [[nodiscard]] std::int32_t StreamID() const override { return st_->id; }

    std::function<void()> FinishLater() override {
        handedOn_ = true;
        return [self = shared_from_this()] {
            if (!self->finishCalled_.exchange(true) && self->ends_.fetch_add(1) == 1) {
                self->finish();
                self->st_->session.EndHandedOn();  // the last touch of the session: it may go from here on
            }
        };
    }
    void AtEnd(std::function<void()> fn) override { atEnd_ = std::move(fn); }

    /// The handler returned. True when the stream goes on without it; otherwise it is finished here (also when
    /// the function of `FinishLater` ran before the handler returned).
    bool handlerReturned() {
        if (handedOn_ && ends_.fetch_add(1) == 0) {
            return true;
        }
        finish();
        return false;
    }
    /// The handler failed: what it holds for the stream is let go now, and a later end of a stream it handed on
    /// does nothing (the session finishes the stream).
    void abandon() {
        finishCalled_.store(true);
        runAtEnd();
    }

  private:
    // Go's server buffers the same amount: enough for small answers to leave in one frame.
    static constexpr std::size_t kBuffered = 4096;

    // The head, what is buffered and the end go out in one step.
    void finish() {
        runAtEnd();
        if (!wrote_) {
            WriteHeader(200);
        }
        // An empty head_: the session has it already.
        st_->session.Complete(st_, std::move(head_), std::move(pending_));
        pending_.clear();
    }
    void runAtEnd() {
        if (auto fn = std::move(atEnd_)) {
            atEnd_ = nullptr;
            fn();
        }
    }

    void ensureHead() {
        if (!head_.empty()) {
            st_->session.SetResponseHead(st_, std::move(head_));
            head_.clear();  // handed over: finish sends no head of its own
        }
    }
    base::Error flushPending() {
        if (pending_.empty()) {
            return {};
        }
        ensureHead();
        net::IoResult r = st_->session.WriteStream(st_, pending_.data(), pending_.size(), writeTimeout_);
        pending_.clear();
        return r.err;
    }

    StreamPtr st_;
    const std::string& remote_;  // the connection's, which outlives its streams
    http::Header header_;
    std::vector<std::string> head_;  // fixed by WriteHeader; empty again once handed to the session
    std::string pending_;
    bool wrote_ = false;
    bool hijacked_ = false;
    std::chrono::nanoseconds writeTimeout_{};
    std::function<void()> atEnd_;
    // A handed-on stream ends when both its handler returned and the function of `FinishLater` ran.
    bool handedOn_ = false;
    std::atomic<int> ends_{0};
    std::atomic<bool> finishCalled_{false};
};

}  // namespace

ServerOption WithExtendedConnect(bool on) {
    return [on](SessionConfig& c) { c.extendedConnect = on; };
}
ServerOption WithMaxRunningStreams(std::size_t n) {
    return [n](SessionConfig& c) { c.maxRunningStreams = std::max<std::size_t>(n, 1); };
}
ServerOption WithConnectionBufferBudget(std::size_t bytes) {
    return [bytes](SessionConfig& c) { c.connectionBufferBudget = bytes; };
}
ServerOption WithStreamSendBuffer(std::size_t bytes) {
    return [bytes](SessionConfig& c) { c.streamSendBuffer = std::max<std::size_t>(bytes, 1); };
}
ServerOption WithResetRateLimit(std::uint64_t burst, std::uint64_t perSecond) {
    return [burst, perSecond](SessionConfig& c) {
        c.resetBurst = burst;
        c.resetRate = perSecond;
    };
}
ServerOption WithErrorLog(std::function<void(const std::string&)> log) {
    return [log = std::move(log)](SessionConfig& c) { c.log = log; };
}

SessionConfig ServerConfig(const std::vector<ServerOption>& opts) {
    SessionConfig cfg;
    cfg.log = [](const std::string& text) { platform::FallbackLog().Write(text); };
    for (const auto& o : opts) {
        o(cfg);
    }
    return cfg;
}

http::Request PresentRequest(const StreamPtr& st, const std::string& remoteAddr, bool* validURI) {
    RequestValidator& v = st->validator;
    http::Request req;
    req.method = v.Method();
    req.requestURI = v.Path();
    auto url = base::Url::ParseRequestURI(v.Path());
    if (validURI != nullptr) {
        *validURI = url.ok();
    }
    if (url.ok()) {
        req.url = std::move(url).value();
    } else {
        req.url.SetPath(v.Path());
    }
    req.proto = "HTTP/2.0";
    req.protoMajor = 2;
    req.protoMinor = 0;
    std::string cookie;
    bool hasCookie = false;
    // The head's fields are the request's from here on: the session only adds trailers, which it keeps apart.
    for (auto& [name, value] : v.Fields()) {
        if (name == "cookie") {
            // Split cookie fields are joined for HTTP/1.1 peers (RFC 9113 8.2.3).
            cookie += hasCookie ? "; " + value : value;
            hasCookie = true;
            continue;
        }
        req.header[http::CanonicalHeaderKey(name)].push_back(std::move(value));
    }
    // Given back, not only emptied: the stream, and with it the validator, may live for days (a tunnel).
    std::vector<std::pair<std::string, std::string>>().swap(v.Fields());
    if (hasCookie) {
        req.header.Add("Cookie", cookie);
    }
    req.host = v.Authority();
    if (req.host.empty()) {
        req.host = req.header.Get("Host");
    }
    req.header.Del("Host");
    if (v.HasProtocol()) {
        // Further values, never joined into the client's own: the first value stays the client's.
        req.header.Add("Connection", "upgrade");
        req.header.Add("Upgrade", v.Protocol());
    }
    if (st->endOnHead) {
        req.noBody = true;
        req.contentLength = 0;
        static const auto empty = std::make_shared<emptyBody>();  // holds no state
        req.body = empty;
    } else {
        req.contentLength = v.ContentLength();
        req.body = std::make_shared<streamBody>(st);
    }
    req.remoteAddr = remoteAddr;
    req.ctx = st->ctx;
    return req;
}

bool ServeStream(const StreamPtr& st, http::Handler& handler, const std::string& remoteAddr) {
    // Shared: a handler that hands the stream on keeps its writer beyond its return.
    auto w = std::make_shared<streamWriter>(st, remoteAddr);
    {
        bool validURI = false;
        http::Request req = PresentRequest(st, remoteAddr, &validURI);
        if (!validURI) {
            w->WriteHeader(400);
        } else {
            try {
                handler.ServeHTTP(*w, req);
            } catch (...) {
                w->abandon();
                throw;
            }
        }
    }
    return w->handlerReturned();
}

base::Error ServeConn(const net::ConnPtr& conn, const http::HandlerPtr& handler,
                      const std::vector<ServerOption>& opts) {
    std::string remote = conn->RemoteAddr().String();
    Session session(Role::Server, ServerConfig(opts),
                    [handler, remote](const StreamPtr& st) { return ServeStream(st, *handler, remote); });
    return session.Run(conn);
}

}  // namespace kelvane::http2
