#include "internal/transport/router/handler/default_handler.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/context.h"
#include "base/sprintf.h"
#include "base/task.h"
#include "internal/transport/error_details.h"
#include "logging/logger.h"
#include "net/errors.h"

namespace kelvane::handler {

namespace {

const logging::LoggerPtr& handlerLog() {
    static const logging::LoggerPtr log = logging::NewLogger("Handler");
    return log;
}

constexpr std::size_t kCopyChunk = std::size_t{32} * 1024;
// Large answer bodies move in big steps: each write to the HTTP/2 stream is a hand-over between tasks.
constexpr std::size_t kAnswerChunk = std::size_t{256} * 1024;
// The first step of an answer of unknown length; it doubles while reads fill it, up to kAnswerChunk.
constexpr std::size_t kAnswerFirstChunk = std::size_t{16} * 1024;
// The first step of a long answer of declared length, below what the stream takes before its client has to read:
// the buffer grows only after a write went through, so an answer whose client stops reading pins little.
constexpr std::size_t kAnswerFirstDeclaredChunk = std::size_t{32} * 1024;

// A whole answer body of declared length up to this size is read without asking the writer for room: it takes
// one read and one write, and holds little while its client takes nothing.
constexpr std::size_t kUncheckedBody = std::size_t{16} * 1024;

// The copy buffer of one answer: one byte more than the declared length (so that the read taking the whole
// body does not fill it and ask for a larger one), so a small answer takes little and the memory goes back when
// the copy ends (a buffer kept per task stays resident as long as the task). Let go while the client takes
// nothing.
class answerBuffer {
  public:
    explicit answerBuffer(std::int64_t contentLength)
        : size_(contentLength < 0 ? kAnswerFirstChunk
                                  : std::min(static_cast<std::size_t>(contentLength) + 1, kAnswerFirstDeclaredChunk)) {}
    // The buffer, made when none is held.
    [[nodiscard]] char* data() {
        if (!data_) {
            data_ = std::make_unique_for_overwrite<char[]>(size_);
        }
        return data_.get();
    }
    [[nodiscard]] std::size_t size() const { return size_; }
    // After a read that filled the buffer: a larger one for the next, whose contents need not be kept.
    void grow() {
        if (size_ >= kAnswerChunk) {
            return;
        }
        size_ = std::min(size_ * 2, kAnswerChunk);
        data_.reset();
    }
    void release() { data_.reset(); }

  private:
    std::size_t size_;
    std::unique_ptr<char[]> data_;
};

class stringReader : public net::Reader {
  public:
    explicit stringReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
    net::IoResult Read(char* buf, std::size_t len) override {
        if (pos_ >= data_->size()) {
            return {0, net::ErrEOF};
        }
        std::size_t n = std::min(len, data_->size() - pos_);
        std::copy_n(data_->data() + pos_, n, buf);
        pos_ += n;
        return {n, {}};
    }

  private:
    std::shared_ptr<const std::string> data_;
    std::size_t pos_ = 0;
};

// What was read ahead of a stream, then the rest of the stream.
class prefixedReader : public net::Reader {
  public:
    prefixedReader(std::shared_ptr<const std::string> prefix, http::BodyPtr rest)
        : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
    net::IoResult Read(char* buf, std::size_t len) override {
        auto r = prefix_.Read(buf, len);
        if (r.n > 0) {
            return r;
        }
        return rest_->Read(buf, len);
    }

  private:
    stringReader prefix_;
    http::BodyPtr rest_;
};

bool isTimeoutError(const base::Error& err) { return net::IsTimeout(err) || base::Is(err, base::ErrDeadlineExceeded); }

struct readResult {
    std::shared_ptr<std::string> data;
    bool complete = true;  // false: the limit was reached before the end
    base::Error err;
};

// Reads body to its end, or up to limit bytes when limit >= 0.
readResult readBody(http::Body& body, std::int64_t limit) {
    readResult out;
    out.data = std::make_shared<std::string>();
    std::vector<char> chunk(kCopyChunk);
    while (true) {
        if (limit >= 0 && static_cast<std::int64_t>(out.data->size()) >= limit) {
            out.complete = false;
            return out;
        }
        auto r = body.Read(chunk.data(), chunk.size());
        out.data->append(chunk.data(), r.n);
        if (r.err) {
            if (!net::IsEOF(r.err)) {
                out.err = r.err;
            }
            return out;
        }
    }
}

}  // namespace

bool isConnectionClosedError(const base::Error& err);  // target_client.cpp

bool isExpectedError(const base::Error& err) {
    if (!err || isTimeoutError(err)) {
        return false;
    }
    if (const auto* op = base::As<net::OpError>(err); op && op->Op() == "read" && op->Net() == "tcp") {
        return true;
    }
    return isConnectionClosedError(err);
}

DefaultHandler::DefaultHandler(TargetClientPtr client, Settings settings)
    : client_(std::move(client)), settings_(settings) {}

std::shared_ptr<DefaultHandler> NewDefaultHandler(TargetClientPtr client, Settings settings) {
    return std::make_shared<DefaultHandler>(std::move(client), settings);
}

// The request as the target gets it: the fields move over from the HTTP/2 request (its own Host left out, the
// cookie fields joined), the session's Authorization dropped when a cookie authorizes, keep-alive asked for
// unless the request says otherwise, and our User-Agent.
TargetRequest DefaultHandler::translateRequest(http::Request& req) const {
    TargetRequest out;
    out.method = req.method;
    out.target = req.url.RequestURI();
    if (out.target.empty()) {
        out.target = "/";
    }
    out.host = req.host.empty() ? client_->Address() : req.host;
    const bool hasCookie = req.header.Has("Cookie");
    const bool hasConnection = std::any_of(req.header.begin(), req.header.end(),
                                           [](const auto& kv) { return base::EqualFold(kv.first, "connection"); });
    auto& fields = req.header.raw();
    // The Host field's node, taken out of the map whole: it becomes the Connection field if one is added.
    http::Header::Map::node_type spare;
    if (std::all_of(fields.begin(), fields.end(),
                    [](const auto& kv) { return http::IsCanonicalHeaderKey(kv.first); })) {
        // The usual case: the map moves over whole, nothing is rebuilt.
        out.header.raw() = std::move(fields);
        fields.clear();
        spare = out.header.raw().extract("Host");
        std::erase_if(out.header.raw(), [](const auto& kv) { return kv.second.empty(); });
    } else {
        for (auto& [name, values] : fields) {
            if (name == "Host") {
                continue;  // the request's host is the one that counts
            }
            for (auto& v : values) {
                out.header.Add(name, std::move(v));
            }
        }
    }
    // Several "cookie" fields of an HTTP/2 request are one cookie list for an HTTP/1.1 target.
    if (out.header.Values("Cookie").size() > 1) {
        std::string joined;
        for (const auto& v : out.header.Values("Cookie")) {
            joined += (joined.empty() ? "" : "; ") + v;
        }
        out.header.Set("Cookie", joined);
    }
    if (hasCookie) {
        out.header.Del("Authorization");
    }
    if (!hasConnection && spare) {
        spare.key() = "Connection";
        spare.mapped().assign(1, "keep-alive");
        out.header.raw().insert(std::move(spare));
    } else if (!hasConnection) {
        out.header.Add("Connection", "keep-alive");
    }
    out.header.Set("User-Agent", client_->UserAgent());
    out.ctx = req.ctx;
    return out;
}

// The target's URL of a request, for log lines: built only when a line is written.
struct DefaultHandler::targetURI {
    const TargetClient& client;
    const TargetRequest& req;
    [[nodiscard]] std::string String() const { return client.Scheme() + "://" + req.host + req.target; }
};

// How the request body goes to the target. Bodies below the limit are held once so that an attempt can be
// repeated. A body of undeclared length is held up to the limit only; past it, what was read goes first and
// the rest is streamed (once). The request body is closed when the plan ends, whatever was read of it.
struct DefaultHandler::bodyPlan {
    std::int64_t declared = -1;
    std::shared_ptr<std::string> buffer;  // what was read of the body; null when nothing was
    std::shared_ptr<net::Reader> streamed;
    bool buffered = false;  // the whole body is in buffer
    http::BodyPtr toClose;
    bodyPlan() = default;
    bodyPlan(const bodyPlan&) = delete;
    bodyPlan& operator=(const bodyPlan&) = delete;
    bodyPlan(bodyPlan&& o) noexcept
        : declared(o.declared),
          buffer(std::move(o.buffer)),
          streamed(std::move(o.streamed)),
          buffered(o.buffered),
          toClose(std::move(o.toClose)) {}
    bodyPlan& operator=(bodyPlan&&) = delete;
    ~bodyPlan() { end(); }
    // Closes the request body and lets go of it.
    void end() {
        if (toClose) {
            toClose->Close();
            toClose.reset();
        }
        streamed.reset();
        buffer.reset();
    }
    [[nodiscard]] std::size_t held() const { return buffer ? buffer->size() : 0; }
    [[nodiscard]] bool present() const { return held() > 0 || declared > 0 || streamed != nullptr; }

    // The body of one attempt: the held bytes each time, a streamed body on the first attempt only.
    void applyTo(TargetRequest& out, int attempt) const {
        out.bodyBuffer = {};
        out.bodyReader = nullptr;
        if (buffered && held() > 0) {
            out.body = std::make_shared<stringReader>(buffer);
            out.contentLength = static_cast<std::int64_t>(buffer->size());
            out.bufferedBody = buffer;
            out.bodyBuffer = *buffer;  // a view: the plan holds the buffer until the attempts are over
        } else if (attempt == 0 && present() && streamed) {
            out.body = streamed;
            out.contentLength = declared;
            out.bufferedBody = nullptr;
            out.bodyReader = streamed;
        } else {
            out.body = nullptr;
            out.contentLength = 0;
            out.bufferedBody = nullptr;
        }
    }
};

// Fills plan from req's body; an error when the body could not be read.
base::Error DefaultHandler::bufferBody(http::Request& req, bodyPlan& plan) {
    plan.declared = req.contentLength;
    const bool hasBody = req.body != nullptr && !req.noBody;
    if (hasBody && plan.declared < kMaxBufferedBody) {
        auto read = readBody(*req.body, plan.declared < 0 ? kMaxBufferedBody : -1);
        if (read.err) {
            return read.err;
        }
        plan.toClose = req.body;
        plan.buffer = read.data;
        if (read.complete) {
            plan.buffered = true;
        } else {
            plan.streamed = std::make_shared<prefixedReader>(plan.buffer, req.body);
        }
    } else if (hasBody) {
        plan.streamed = req.body;
    }
    return {};
}

// Up to three attempts: a held (or no) body is sent again after an expected connection error; a streamed one
// cannot be. None when the request's stream is gone (nobody waits for the answer).
std::optional<base::Result<TargetResponse>> DefaultHandler::sendWithRetries(TargetRequest& out, const bodyPlan& plan,
                                                                            const base::Context& ctx,
                                                                            const targetURI& uri, bool noBody,
                                                                            http1::Client::Reservation first) {
    const auto& log = handlerLog();
    static const base::Error& kNoAttempt = base::Error::Lasting("no attempt made");  // made once, not per request
    base::Result<TargetResponse> res = kNoAttempt;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt >= 1) {
            log->Debugf("Send request %s (attempt: %d, buffered: %d bytes, content-length: %d, no body: %t)", uri,
                        attempt, plan.held(), plan.declared, noBody);
        }
        plan.applyTo(out, attempt);
        if (ctx.IsDone()) {
            return std::nullopt;  // the target need not work on a request nobody waits for
        }
        // What the pool reserved serves the first attempt; the later ones take a connection themselves.
        res = client_->DoReserved(out, settings_.exchangeTimeout, std::exchange(first, {}));
        if (res.ok()) {
            break;
        }
        if (ctx.IsDone()) {
            return std::nullopt;
        }
        const base::Error& err = res.error();
        if (plan.present() && !plan.buffered) {
            log->Errorf("Error for request: %s, content-length: %d, err: %v. Expect client retry", uri, plan.declared,
                        err);
            break;
        }
        if (!isExpectedError(err)) {
            log->Errorf("Unexpected error for request %s: %v", uri, err);
            break;
        }
        log->Errorf("Expected error for request %s: '%v'. Retry...", uri, err);
    }
    return res;
}

// The answer's head (without "Connection: close", which concerns only the target's connection) and its body.
// A body that cannot be copied to its end resets the stream, so the client does not take it for the whole.
void DefaultHandler::copyAnswer(http::ResponseWriter& w, TargetResponse& answer, const targetURI& uri) {
    const auto& log = handlerLog();
    auto& from = answer.header.raw();
    if (auto c = from.find("Connection"); c != from.end()) {
        std::erase_if(c->second, [](const std::string& v) { return base::EqualFold(v, "close"); });
    }
    auto& into = w.GetHeader().raw();
    if (into.empty()) {
        // The usual case: the answer's map becomes the head's, nothing is rebuilt.
        into = std::move(from);
        std::erase_if(into, [](const auto& kv) { return kv.second.empty(); });
    } else {
        for (auto& [name, values] : from) {
            auto& to = into[name];
            std::move(values.begin(), values.end(), std::back_inserter(to));
            if (to.empty()) {
                into.erase(name);
            }
        }
    }
    w.WriteHeader(answer.status == 0 ? 200 : answer.status);

    if (!answer.body) {
        log->Debugf("Written %d bytes (content-length: %d) to response of request %s", 0, answer.contentLength, uri);
        return;
    }
    // A client that takes nothing must not hold the pooled connection longer than a silent target could.
    w.SetWriteTimeout(settings_.silenceTimeout);
    answerBuffer chunk(answer.contentLength);
    std::int64_t written = 0;
    base::Error copyErr;
    // No more is read from the target than the stream takes at once: a client that stops reading leaves the
    // rest with the target (and the kernel), and the buffer is let go while it waits.
    const bool askRoom = answer.contentLength < 0 || static_cast<std::uint64_t>(answer.contentLength) > kUncheckedBody;
    while (true) {
        std::size_t want = chunk.size();
        if (askRoom) {
            auto room = w.Room(false);
            if (room.n == 0 && !room.err) {
                chunk.release();
                room = w.Room(true);
            }
            if (room.err) {
                copyErr = room.err;
                break;
            }
            want = std::min(want, room.n);
        }
        auto r = answer.body->Read(chunk.data(), want);
        if (r.n > 0) {
            auto wr = w.Write(chunk.data(), r.n);
            written += static_cast<std::int64_t>(wr.n);
            if (wr.err) {
                copyErr = wr.err;
                break;
            }
            if (r.n == chunk.size() && !r.err) {
                chunk.grow();
            }
        }
        if (r.err) {
            if (!net::IsEOF(r.err)) {
                copyErr = r.err;
            }
            break;
        }
    }
    if (copyErr) {
        // The body was not read to its end: the connection cannot serve another request.
        if (answer.markForClose) {
            answer.markForClose();
        }
        (void)w.Abort();
        log->Errorf("Writing body to upstream error: %s (request: %s)", copyErr, uri);
        return;
    }
    log->Debugf("Written %d bytes (content-length: %d) to upstream of request %s", written, answer.contentLength, uri);
}

// What the exchange needs once its handler has returned: the request's parts moved out of it (the translated
// request owns its fields and a reference to the context, the plan the body), and the writer, valid until
// finish runs.
struct DefaultHandler::handedOn {
    handedOn(std::shared_ptr<DefaultHandler> h, http::ResponseWriter& writer, TargetRequest&& request, bodyPlan&& body,
             bool noBodyMark, std::function<void()> finishFn)
        : handler(std::move(h)),
          w(writer),
          out(std::move(request)),
          plan(std::move(body)),
          noBody(noBodyMark),
          finish(std::move(finishFn)) {}

    std::shared_ptr<DefaultHandler> handler;
    http::ResponseWriter& w;
    TargetRequest out;
    bodyPlan plan;
    bool noBody;
    std::function<void()> finish;
    http1::Client::Reservation reserved;

    void run() {
        handler->respond(w, out, plan, noBody, std::move(reserved));
        // The request's body and context go before the exchange ends: the stream (and its session) may go then.
        out = TargetRequest();
        plan.end();
        auto done = std::move(finish);
        finish = nullptr;
        done();
    }
};

bool DefaultHandler::handOn(http::ResponseWriter& w, TargetRequest& out, bodyPlan& plan, bool noBody) {
    auto self = weak_from_this().lock();
    if (!self) {
        return false;
    }
    std::function<void()> finish = w.FinishLater();
    if (!finish) {
        return false;
    }
    auto st =
        std::make_unique<handedOn>(std::move(self), w, std::move(out), std::move(plan), noBody, std::move(finish));
    // The request as its first attempt sends it, so that a hand-over can write it out at once.
    st->plan.applyTo(st->out, 0);
    // Once queued, the state belongs to the pool's one call of the function (it may come before Reserve
    // returns); a plain pointer fits the functions without an allocation of their own.
    handedOn* queued = st.release();
    auto now = client_->Reserve(queued->out, [queued](http1::Client::Reservation got) {
        queued->reserved = std::move(got);
        base::Go([queued] { std::unique_ptr<handedOn>(queued)->run(); });
    });
    if (now) {
        // Not queued (a connection came free meanwhile): the function was dropped unrun, the exchange goes on here.
        st.reset(queued);
        st->reserved = std::move(*now);
        st->run();
    }
    return true;
}

void DefaultHandler::ServeHTTP(http::ResponseWriter& w, http::Request& req) {
    TargetRequest out = translateRequest(req);
    bodyPlan plan;
    if (base::Error err = bufferBody(req, plan)) {
        transport::WriteErrorWithTraceHeader(w, "Failed to read the request body", err, 400);
        return;
    }
    // A request that would wait for a pooled connection waits without its task where the stream allows it.
    if (client_->MustWait() && handOn(w, out, plan, req.noBody)) {
        return;
    }
    respond(w, out, plan, req.noBody, http1::Client::Reservation());
}

void DefaultHandler::respond(http::ResponseWriter& w, TargetRequest& out, const bodyPlan& plan, bool noBody,
                             http1::Client::Reservation first) {
    const targetURI uri{*client_, out};
    auto res = sendWithRetries(out, plan, out.ctx, uri, noBody, std::move(first));
    if (!res) {
        return;
    }
    if (!res->ok()) {
        int status = isTimeoutError(res->error()) ? 504 : 502;
        transport::WriteErrorWithTraceHeader(w, "Request to KXM on the ZAVEK IP failed", res->error(), status);
        return;
    }
    copyAnswer(w, **res, uri);
}

}  // namespace kelvane::handler
