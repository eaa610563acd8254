#include "net/http1/client.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string_view>
#include <tuple>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/event.h"
#include "base/sprintf.h"
#include "base/task.h"
#include "net/errors.h"
#include "net/http1/wire.h"
#include "net/poller.h"
#include "net/tcp_conn.h"
#include "net/tls_conn.h"

namespace kelvane::http1 {

const base::Error& ErrConnectionClosed = base::Error::Lasting("connection closed");
const base::Error& ErrClientClosed = base::Error::Lasting("http1: client closed");

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::string PoolWaitError::Text() const {
    return base::Sprintf("http1: no free connection to %s within %v", address_, wait_);
}

namespace {

// A Beast sync stream over a Conn. End of stream must be exactly asio::error::eof for the parser; other
// failures keep the Conn's own error for the caller.
class connStream {
  public:
    connStream(net::Conn& c, base::Error& lastErr) : c_(c), lastErr_(lastErr) {}

    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::mutable_buffer b = *it;
            if (b.size() == 0) {
                continue;
            }
            net::IoResult r = c_.Read(static_cast<char*>(b.data()), b.size());
            if (r.n > 0) {
                ec = {};
                return r.n;
            }
            if (net::IsEOF(r.err)) {
                ec = boost::asio::error::eof;
            } else {
                lastErr_ = r.err;
                ec = boost::asio::error::connection_reset;
            }
            return 0;
        }
        ec = {};
        return 0;
    }
    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

  private:
    net::Conn& c_;
    base::Error& lastErr_;
};

}  // namespace

// Storage for the fields of one answer head, reused by the exchanges of a connection: a parser's fields are
// carved out of it (a head beyond it takes the rest from the heap), and it is emptied for each new parser.
class headArena {
  public:
    static constexpr std::size_t kSize = 4096;
    headArena() = default;
    headArena(const headArena&) = delete;
    headArena& operator=(const headArena&) = delete;
    ~headArena() = default;

    void* allocate(std::size_t n, std::size_t align) {
        std::size_t at = (used_ + align - 1) / align * align;
        if (align <= alignof(std::max_align_t) && at <= kSize && n <= kSize - at) {
            used_ = at + n;
            return storage_.data() + at;
        }
        return ::operator new (n, std::align_val_t{align});
    }
    void deallocate(void* p, std::size_t align) noexcept {
        const std::less<const void*> before;
        if (before(p, storage_.data()) || !before(p, storage_.data() + kSize)) {
            ::operator delete (p, std::align_val_t{align});
        }
    }
    // Only once no allocation of the previous parser is alive.
    void clear() { used_ = 0; }

  private:
    alignas(std::max_align_t) std::array<std::byte, kSize> storage_{};
    std::size_t used_ = 0;
};

template <typename T>
class arenaAllocator {
  public:
    using value_type = T;
    explicit arenaAllocator(headArena& a) noexcept : arena_(&a) {}
    template <typename U>
    arenaAllocator(const arenaAllocator<U>& o) noexcept : arena_(o.arena()) {}  // NOLINT(google-explicit-constructor)
    T* allocate(std::size_t n) { return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, std::size_t /*n*/) noexcept { arena_->deallocate(p, alignof(T)); }
    [[nodiscard]] headArena* arena() const noexcept { return arena_; }
    template <typename U>
    bool operator==(const arenaAllocator<U>& o) const noexcept {
        return arena_ == o.arena();
    }

  private:
    headArena* arena_;
};

using answerParser = bhttp::parser<false, bhttp::buffer_body, arenaAllocator<char>>;

// The canonical key of an answer's field. A name Beast knows is matched without regard to case, so its canonical
// form is the same as that of the name on the wire, and is made once per process instead of once per field.
std::string answerFieldKey(bhttp::field name, std::string_view wire) {
    constexpr auto kKnown = static_cast<std::size_t>(bhttp::field::xref) + 1;
    static const std::vector<std::string> known = [] {
        std::vector<std::string> keys(kKnown);
        for (std::size_t i = 1; i < kKnown; ++i) {
            keys[i] = http::CanonicalHeaderKey(bhttp::to_string(static_cast<bhttp::field>(i)));
        }
        return keys;
    }();
    const auto i = static_cast<std::size_t>(name);
    if (name == bhttp::field::unknown || i >= kKnown) {
        return http::CanonicalHeaderKey(wire);
    }
    return known[i];
}

class pooledConn {
  public:
    // Room for a head and a whole small answer per read from the connection (the parser reads as much as the
    // buffer holds, down to 512 bytes): the rest of a long body of declared length goes straight to the caller,
    // so a connection whose answer waits for its client pins little.
    static constexpr std::size_t kHeadRead = std::size_t{8} * 1024;
    // A large piece of a chunked body per read (the parser asks for at most 64 KiB).
    static constexpr std::size_t kReadBuffer = std::size_t{64} * 1024;
    pooledConn() { buf.reserve(kHeadRead); }
    net::ConnPtr conn;
    beast::flat_buffer buf;
    std::chrono::steady_clock::time_point idleSince{};
    int uses = 0;

    // The parser of the exchange on this connection, made anew for each answer head (a parser parses one
    // message) in storage kept with the connection.
    answerParser& newParser() {
        parser.reset();
        arena.clear();
        return parser.emplace(std::piecewise_construct, std::make_tuple(),
                              std::make_tuple(arenaAllocator<char>(arena)));
    }
    answerParser& currentParser() { return *parser; }

  private:
    headArena arena;
    std::optional<answerParser> parser;  // destroyed before the arena
};

void ClientResponse::Private::release(bool reuse) {
    if (released) {
        return;
    }
    released = true;
    client->release(pc, reuse && keepAlive && !markClose && pc->buf.size() == 0);
    pc.reset();  // it may already serve another exchange
}

ClientResponse::~ClientResponse() { Close(); }

net::IoResult ClientResponse::Private::readDirect(char* out, std::size_t len) {
    if (!untilClose && remaining == 0) {
        done = true;
        release(true);
        return {0, net::ErrEOF};
    }
    if (len == 0) {
        return {0, {}};
    }
    std::size_t want = untilClose ? len : static_cast<std::size_t>(std::min<std::uint64_t>(len, remaining));
    std::size_t n = 0;
    base::Error rerr;
    if (pc->buf.size() > 0) {
        // What came in with the head.
        n = std::min(want, pc->buf.size());
        std::memcpy(out, pc->buf.data().data(), n);
        pc->buf.consume(n);
    } else {
        net::IoResult r = pc->conn->Read(out, want);
        n = r.n;
        rerr = r.err;
    }
    if (!untilClose) {
        remaining -= n;
    }
    if (!untilClose && remaining == 0) {
        done = true;
        release(true);
        return {n, n > 0 ? base::Error{} : net::ErrEOF};
    }
    if (rerr) {
        if (net::IsEOF(rerr) && untilClose) {
            done = true;
            release(false);
            return {n, n > 0 ? base::Error{} : net::ErrEOF};
        }
        err = net::IsEOF(rerr) ? net::ErrUnexpectedEOF : rerr;
        release(false);
        return n > 0 ? net::IoResult{n, {}} : net::IoResult{0, err};
    }
    return {n, {}};
}

net::IoResult ClientResponse::Read(char* buf, std::size_t len) {
    Private& p = p_;
    if (p.err) {
        return {0, p.err};
    }
    if (p.held) {
        if (p.heldAt >= p.heldBody.size()) {
            return {0, net::ErrEOF};
        }
        std::size_t n = std::min(len, p.heldBody.size() - p.heldAt);
        std::copy_n(p.heldBody.data() + p.heldAt, n, buf);
        p.heldAt += n;
        return {n, {}};
    }
    if (p.direct && !p.done) {
        return p.readDirect(buf, len);
    }
    // The connection (and its parser) is only touched while the exchange holds it: once done it may serve
    // another one.
    if (p.done || p.pc->currentParser().is_done()) {
        p.done = true;
        p.release(true);
        return {0, net::ErrEOF};
    }
    if (len == 0) {
        return {0, {}};
    }
    return p.readParsed(buf, len);
}

net::IoResult ClientResponse::Private::readParsed(char* out, std::size_t len) {
    pc->buf.reserve(pooledConn::kReadBuffer);  // once per connection
    auto& parser = pc->currentParser();
    base::Error lastErr;
    connStream s(*pc->conn, lastErr);
    auto& body = parser.get().body();
    body.data = out;
    body.size = len;
    boost::system::error_code ec;
    bhttp::read_some(s, pc->buf, parser, ec);
    std::size_t n = len - body.size;
    if (ec == bhttp::error::need_buffer) {
        ec = {};
    }
    if (ec) {
        err = lastErr ? lastErr
                      : (ec == bhttp::error::partial_message || ec == boost::asio::error::eof
                             ? net::ErrUnexpectedEOF
                             : base::Error::New("http1: malformed answer body: " + ec.message()));
        release(false);
        if (n > 0) {
            return {n, {}};
        }
        return {0, err};
    }
    if (parser.is_done()) {
        done = true;
        release(true);
        if (n == 0) {
            return {0, net::ErrEOF};
        }
    }
    return {n, {}};
}

base::Result<std::string> ClientResponse::ReadAll(std::size_t limit) {
    std::string out;
    char buf[16384];
    for (;;) {
        net::IoResult r = Read(buf, sizeof buf);
        out.append(buf, r.n);
        if (out.size() > limit) {
            return base::Error::New("http1: answer body too large");
        }
        if (r.err) {
            if (net::IsEOF(r.err)) {
                return out;
            }
            return r.err;
        }
    }
}

void ClientResponse::MarkForClose() { p_.markClose = true; }

void ClientResponse::Close() { p_.release(p_.done); }

namespace {
std::string buildRequest(const ClientRequest& req, const std::string& address);
bool preWritable(const ClientRequest& req, const std::string& bytes);
}  // namespace

// A caller queued for a connection. Whoever takes it off the queue (under the client's lock) fills in what it
// gets and then wakes it. The caller sleeps on events of its own, so that waking it does not contend for the
// client's lock, and so that the woken caller has no lock to take again (a mutex and condition would cost the
// waker one more system call per hand-over, when the caller unlocks). A waiter of `Reserve` has no caller
// that sleeps: waking it hands what it got to its function, and its time-out is the client's queue timer.
struct Client::poolWaiter final : base::Context::Watcher {
    // A caller that sleeps until it is woken.
    poolWaiter() : parked(std::make_unique<sleeper>()) {}
    // A waiter of `Reserve`.
    explicit poolWaiter(const ClientRequest& r) : req(&r) {}

    // The caller's context ended (under the context's lock: short, and it takes no lock). A waiter without a
    // task is taken off the queue on the poller's thread, which may take the client's lock.
    void Wake() override {
        if (async()) {
            canceled.store(true);
            net::Poller::Get().Post([weak = client] {
                if (auto self = weak.lock()) {
                    self->endWaits(false);
                }
            });
            return;
        }
        cancel();
    }
    // What the waker wrote before it is visible to the caller once it sees `handed` set.
    void wake() {
        if (async()) {
            settle({});
            return;
        }
        parked->handed.Set();
        parked->ready.Set();
    }
    // A waiter without a task, taken off the queue: what it was given (or err, else the client's close) goes to
    // its function. Called once, by whoever took it off the queue, without the client's lock.
    void settle(const base::Error& err) {
        ctx.Unwatch(*this);
        Reservation r;
        r.reserved_ = true;
        r.client_ = client.lock();
        r.head_ = std::move(head);
        if (conn && r.client_) {
            r.conn_ = std::move(conn);
            r.written_ = written;
            r.writeErr_ = std::move(writeErr);
        } else if (slot && r.client_) {
            r.slot_ = true;
        } else {
            if (conn) {
                conn->conn->Close();  // the client is gone: nothing takes it back
                conn.reset();
            }
            r.err_ = err ? err : ErrClientClosed;
        }
        auto fn = std::move(then);
        then = nullptr;
        fn(std::move(r));
    }
    // The caller's context ended: the wait is over unless a waker has taken the waiter already.
    void cancel() {
        canceled.store(true);
        parked->ready.Set();
    }
    // False when the deadline passed or the caller's context ended first.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        return parked->ready.WaitUntil(deadline) && parked->handed.IsSet();
    }
    void wait() { parked->handed.Wait(); }

    // The request as it goes out, for a hand-over that writes it before the wake-up (the waiter's wake-up is
    // then off the connection's busy time): a caller's whole request when it is in memory and small, else
    // null; built by the hand-over for a waiter of `Reserve`, which then holds no copy while it waits.
    // The bytes belong to the waiter, which does not return before it is woken once taken off the queue.
    [[nodiscard]] const std::string* requestToWrite(const std::string& address) {
        if (!async()) {
            return request;
        }
        head = buildRequest(*req, address);
        return preWritable(*req, head) ? &head : nullptr;
    }

    // A waiter of `Reserve`, which has no caller that sleeps.
    [[nodiscard]] bool async() const { return req != nullptr; }
    struct sleeper {
        base::Event handed;  // set by the waker only
        base::Event ready;   // set by the waker or the end of the caller's context
    };
    const std::unique_ptr<sleeper> parked;  // a caller's, which a waiter of `Reserve` does without
    std::shared_ptr<pooledConn> conn;       // handed over by a release, before the wake-up
    bool slot = false;                      // a slot to dial a connection of its own
    const std::string* request = nullptr;   // a caller's, see requestToWrite
    bool written = false;                   // the request went out on conn, with writeErr as the write's result
    base::Error writeErr;
    std::atomic<bool> canceled{false};  // read by a waker before it writes the request: then it writes nothing

    // A waiter of `Reserve`: fixed before it is queued.
    const ClientRequest* const req = nullptr;  // valid and unchanged until the function's `Do`
    std::function<void(Reservation)> then;
    base::Context ctx = base::Context::Background();
    std::chrono::steady_clock::time_point deadline{};
    std::weak_ptr<Client> client;
    std::string head;  // the request's bytes once a hand-over built them
};

struct Client::acquired {
    std::shared_ptr<pooledConn> conn;
    bool written = false;
    base::Error writeErr;
    bool slot = false;  // no connection yet: a slot to dial one (counted in open_)
};

Client::Reservation::Reservation(Reservation&& o) noexcept
    : client_(std::move(o.client_)),
      head_(std::move(o.head_)),
      conn_(std::move(o.conn_)),
      slot_(std::exchange(o.slot_, false)),
      written_(o.written_),
      writeErr_(std::move(o.writeErr_)),
      err_(std::move(o.err_)),
      reserved_(std::exchange(o.reserved_, false)) {}

Client::Reservation& Client::Reservation::operator=(Reservation&& o) noexcept {
    if (this != &o) {
        giveBack();
        client_ = std::move(o.client_);
        head_ = std::move(o.head_);
        conn_ = std::move(o.conn_);
        slot_ = std::exchange(o.slot_, false);
        written_ = o.written_;
        writeErr_ = std::move(o.writeErr_);
        err_ = std::move(o.err_);
        reserved_ = std::exchange(o.reserved_, false);
    }
    return *this;
}

Client::Reservation::~Reservation() { giveBack(); }

void Client::Reservation::giveBack() {
    if (client_ && conn_) {
        client_->release(conn_, !written_);  // untouched, unless the request went out
    } else if (client_ && slot_) {
        client_->releaseSlot();
    }
    conn_.reset();
    slot_ = false;
}

namespace {

// now + d, saturating far in the future so that a huge wait cannot overflow the clock.
std::chrono::steady_clock::time_point waitDeadline(std::chrono::nanoseconds d) {
    constexpr auto kFar = std::chrono::hours(24 * 365 * 100);
    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::clamp<std::chrono::nanoseconds>(d, std::chrono::nanoseconds(0), kFar));
    return std::chrono::steady_clock::now() + wait;
}

}  // namespace

ClientOption WithTLS(bool on, std::string serverName) {
    return [on, serverName = std::move(serverName)](ClientSettings& s) {
        s.tls = on;
        s.serverName = serverName;
    };
}
ClientOption WithMaxConns(std::size_t n) {
    return [n](ClientSettings& s) { s.maxConns = std::max<std::size_t>(n, 1); };
}
ClientOption WithPoolWait(std::chrono::nanoseconds d) {
    return [d](ClientSettings& s) { s.poolWait = d; };
}
ClientOption WithIdleTimeout(std::chrono::nanoseconds d) {
    return [d](ClientSettings& s) { s.idleTimeout = d; };
}
ClientOption WithDialTimeout(std::chrono::nanoseconds d) {
    return [d](ClientSettings& s) { s.dialTimeout = d; };
}
ClientOption WithDial(DialFunc dial) {
    return [dial = std::move(dial)](ClientSettings& s) { s.dial = dial; };
}

Client::Client(ClientSettings s) : s_(std::move(s)) {}

std::shared_ptr<Client> Client::New(const std::vector<ClientOption>& opts) {
    ClientSettings s;
    for (const auto& o : opts) {
        o(s);
    }
    if (!s.dial) {
        auto timeout = s.dialTimeout;
        s.dial = [timeout](const base::Context& ctx, const std::string& address) -> base::Result<net::ConnPtr> {
            auto c = net::DialTCPContext(ctx, address, timeout);
            if (!c.ok()) {
                return c.error();
            }
            return net::ConnPtr(*c);
        };
    }
    auto c = std::make_shared<Client>(std::move(s));
    std::weak_ptr<Client> weak = c;
    base::Go([weak, sweeper = c->sweeper_] {
        // Holds the client only while it sweeps, never while it sleeps, so that dropping the last reference
        // closes the client (and its idle connections) at once and ends the task.
        for (;;) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            std::unique_lock lock(self->mu_);
            if (self->closed_) {
                return;
            }
            auto now = std::chrono::steady_clock::now();
            auto next = now + std::min<std::chrono::nanoseconds>(self->s_.idleTimeout, std::chrono::seconds(1));
            std::vector<std::shared_ptr<pooledConn>> expired;
            std::vector<std::shared_ptr<poolWaiter>> woken;
            for (auto it = self->idle_.begin(); it != self->idle_.end();) {
                if (now - (*it)->idleSince >= self->s_.idleTimeout) {
                    expired.push_back(*it);
                    it = self->idle_.erase(it);
                    if (auto w = self->freeSlotLocked()) {
                        woken.push_back(std::move(w));
                    }
                } else {
                    next = std::min(next,
                                    (*it)->idleSince + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           self->s_.idleTimeout));
                    ++it;
                }
            }
            lock.unlock();
            for (auto& w : woken) {
                w->wake();
            }
            woken.clear();
            for (auto& e : expired) {
                e->conn->Close();
            }
            expired.clear();
            self.reset();
            std::unique_lock parked(sweeper->mu);
            if (sweeper->cv.WaitUntil(parked, next, [&] { return sweeper->stop; })) {
                return;
            }
        }
    });
    return c;
}

Client::~Client() { Close(); }

void Client::Close() {
    std::vector<std::shared_ptr<pooledConn>> idle;
    std::deque<std::shared_ptr<poolWaiter>> waiting;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        idle.swap(idle_);
        open_ -= idle.size();
        waiting.swap(waiters_);
        if (queueTimer_ != 0) {
            net::Poller::Get().Cancel(queueTimer_, false);
            queueTimer_ = 0;
            queueTimed_ = false;
        }
    }
    // Woken without the lock: a waiter without a task runs its function here.
    for (auto& w : waiting) {
        w->wake();
    }
    {
        std::lock_guard lock(sweeper_->mu);
        sweeper_->stop = true;
    }
    sweeper_->cv.NotifyAll();
    for (auto& c : idle) {
        c->conn->Close();
    }
}

std::size_t Client::OpenConns() {
    std::lock_guard lock(mu_);
    return open_;
}

std::size_t Client::IdleConns() {
    std::lock_guard lock(mu_);
    return idle_.size();
}

std::size_t Client::Waiting() {
    std::lock_guard lock(mu_);
    return waiters_.size();
}

bool Client::MustWait() {
    std::lock_guard lock(mu_);
    return !closed_ && (!waiters_.empty() || (idle_.empty() && open_ >= s_.maxConns));
}

base::Result<Client::acquired> Client::takeLocked(std::unique_lock<std::mutex>& lock, bool& queue) {
    queue = false;
    if (closed_) {
        return ErrClientClosed;
    }
    if (waiters_.empty()) {
        auto now = std::chrono::steady_clock::now();
        while (!idle_.empty()) {
            auto c = idle_.back();  // the most recently used is the least likely to be dead
            idle_.pop_back();
            if (now - c->idleSince < s_.idleTimeout) {
                return acquired{std::move(c)};
            }
            --open_;
            lock.unlock();
            c->conn->Close();
            lock.lock();
            if (closed_) {
                return ErrClientClosed;
            }
        }
    }
    if (!waiters_.empty() || open_ >= s_.maxConns) {
        queue = true;
        return acquired{};
    }
    ++open_;
    acquired slot;
    slot.slot = true;
    return slot;
}

base::Result<Client::acquired> Client::acquire(const std::string* request, const base::Context& ctx) {
    std::unique_lock lock(mu_);
    bool queue = false;
    auto got = takeLocked(lock, queue);
    if (!queue) {
        return got;
    }
    // Callers are served in arrival order; a release hands its connection (or its free slot) to the first
    // waiter and wakes only that one.
    auto w = std::make_shared<poolWaiter>();
    w->request = request;
    waiters_.push_back(w);
    const auto deadline = waitDeadline(s_.poolWait);
    lock.unlock();
    // Registered in the waiter itself: waiting for a connection allocates nothing more for the context.
    if (!ctx.Watch(*w)) {
        w->cancel();
    }
    // The waiter's lock orders what the waker wrote before the wake-up.
    bool woken = w->waitUntil(deadline);
    ctx.Unwatch(*w);
    if (!woken) {
        lock.lock();
        auto it = std::find(waiters_.begin(), waiters_.end(), w);
        if (it != waiters_.end()) {
            waiters_.erase(it);
            return waitEnded(ctx);
        }
        // Taken off the queue just as the time ran out: it keeps what it was given, once the waker (which
        // may be writing the request) is done with it.
        lock.unlock();
        w->wait();
    }
    if (w->conn) {
        return acquired{std::move(w->conn), w->written, std::move(w->writeErr)};
    }
    if (!w->slot) {
        return ErrClientClosed;  // Close took the waiter off the queue
    }
    acquired slot;
    slot.slot = true;
    return slot;
}

bool Client::armQueueTimerLocked(std::chrono::steady_clock::time_point at) {
    queueTimer_ = net::Poller::Get().Wait(-1, at, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->endWaits(true);
        }
    });
    queueTimed_ = queueTimer_ != 0;
    return queueTimed_;
}

void Client::endWaits(bool timerFired) {
    std::vector<std::shared_ptr<poolWaiter>> ended;
    {
        std::lock_guard lock(mu_);
        if (timerFired) {
            queueTimed_ = false;
            queueTimer_ = 0;
        }
        const auto now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> next;
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            const auto& w = *it;
            if (w->async() && (w->canceled.load() || w->deadline <= now)) {
                ended.push_back(*it);
                it = waiters_.erase(it);
                continue;
            }
            if (w->async() && !next) {
                next = w->deadline;  // the earliest left: all came later with the same wait
            }
            ++it;
        }
        if (next && !queueTimed_ && !armQueueTimerLocked(*next)) {
            // Without the poller one task keeps the time for the queue.
            queueTimed_ = true;
            base::Go([weak = weak_from_this(), at = *next] {
                base::Sleep(at - std::chrono::steady_clock::now());
                if (auto self = weak.lock()) {
                    self->endWaits(true);
                }
            });
        }
    }
    for (auto& w : ended) {
        w->settle(waitEnded(w->ctx));
    }
}

base::Error Client::waitEnded(const base::Context& ctx) const {
    if (base::Error err = ctx.Err(); err) {
        return err;
    }
    return base::Error::Make<PoolWaitError>(s_.address, s_.poolWait);
}

void Client::releaseSlot() {
    std::shared_ptr<poolWaiter> woken;
    {
        std::lock_guard l(mu_);
        woken = freeSlotLocked();
    }
    if (woken) {
        woken->wake();
    }
}

base::Result<std::shared_ptr<pooledConn>> Client::dialSlot(const base::Context& ctx) {
    auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<pooledConn>> {
        releaseSlot();
        return e;
    };
    if (base::Error err = ctx.Err(); err) {
        return fail(err);
    }
    auto conn = s_.dial(ctx, s_.address);
    if (!conn.ok()) {
        return fail(conn.error());
    }
    net::ConnPtr c = *conn;
    if (s_.tls) {
        net::TlsConfig cfg = s_.tlsConfig;
        cfg.insecureSkipVerify = true;
        if (cfg.serverName.empty()) {
            cfg.serverName = s_.serverName;
        }
        if (cfg.handshakeTimeout.count() == 0) {
            cfg.handshakeTimeout = std::chrono::seconds(15);
        }
        auto t = net::TlsConn::Client(c, cfg);
        if (!t.ok()) {
            c->Close();
            return fail(t.error());
        }
        base::Error he = (*t)->Handshake();
        if (he) {
            (*t)->Close();
            return fail(he);
        }
        c = *t;
    }
    auto pc = std::make_shared<pooledConn>();
    pc->conn = c;
    return pc;
}

std::shared_ptr<Client::poolWaiter> Client::freeSlotLocked() {
    if (!waiters_.empty() && !closed_) {
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        w->slot = true;  // the slot passes on: open_ stays
        return w;
    }
    --open_;
    return nullptr;
}

void Client::release(const std::shared_ptr<pooledConn>& c, bool reuse) {
    // The waiter is woken after the lock is released, so that it does not wake only to wait for the lock; it is
    // held by reference until then.
    std::shared_ptr<poolWaiter> woken;
    bool handed = false;
    {
        std::lock_guard lock(mu_);
        if (reuse && !closed_) {
            if (waiters_.empty()) {
                // The janitor need not hear of it: its next sweep is due before this connection expires.
                c->idleSince = std::chrono::steady_clock::now();
                idle_.push_back(c);
                return;
            }
            woken = std::move(waiters_.front());
            waiters_.pop_front();
            woken->conn = c;
            handed = true;
        } else {
            woken = freeSlotLocked();
        }
    }
    if (handed && !woken->canceled.load()) {
        if (const std::string* request = woken->requestToWrite(s_.address)) {
            // The waiter's request goes out now, so that the target works on it while the waiter wakes up.
            c->conn->SetDeadline(net::NoDeadline());
            woken->writeErr = net::WriteAll(*c->conn, *request).err;
            woken->written = true;
        }
    }
    if (woken) {
        woken->wake();
    }
    if (!handed) {
        c->conn->Close();
    }
}

namespace {

// A request up to this size fits the send buffer of a connection that just finished an exchange, so that
// the caller that writes it for a waiter does not wait on the target.
constexpr std::size_t kPreWriteLimit = std::size_t{16} * 1024;

std::string requestHead(const ClientRequest& req, const std::string& host, bool chunked, bool hasBody,
                        std::int64_t length) {
    std::string h;
    h.reserve(512);
    h.append(req.method).append(" ").append(req.target.empty() ? "/" : req.target).append(" HTTP/1.1\r\n");
    h.append("Host: ").append(host).append("\r\n");
    bool ua = false;
    for (const auto& [key, values] : req.header) {
        if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding") {
            continue;
        }
        if (key == "User-Agent") {
            ua = true;
        }
        for (const auto& v : values) {
            h.append(key).append(": ").append(v).append("\r\n");
        }
    }
    if (!ua) {
        h.append("User-Agent: ").append(kUserAgent).append("\r\n");
    }
    if (chunked) {
        h.append("Transfer-Encoding: chunked\r\n");
    } else if (hasBody || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        h.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
    }
    h.append("\r\n");
    return h;
}

base::Error writeBody(net::Conn& c, net::Reader& body, std::int64_t length) {
    std::vector<char> buf(std::size_t{64} * 1024);
    std::int64_t left = length;
    for (;;) {
        std::size_t want = buf.size();
        if (length >= 0) {
            if (left == 0) {
                return {};
            }
            want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
        }
        net::IoResult r = body.Read(buf.data(), want);
        if (r.n > 0) {
            if (length < 0) {
                std::string size = base::Sprintf("%x\r\n", r.n);
                if (auto w = net::WriteAll(c, size); w.err) {
                    return w.err;
                }
            }
            if (auto w = net::WriteAll(c, buf.data(), r.n); w.err) {
                return w.err;
            }
            if (length < 0) {
                if (auto w = net::WriteAll(c, "\r\n", 2); w.err) {
                    return w.err;
                }
            } else {
                left -= static_cast<std::int64_t>(r.n);
            }
        }
        if (r.err) {
            if (!net::IsEOF(r.err)) {
                return base::WrapText("http1: reading request body: " + r.err.Text(), r.err);
            }
            if (length >= 0 && left > 0) {
                return base::Error::New("http1: request body shorter than its content-length");
            }
            if (length < 0) {
                return net::WriteAll(c, "0\r\n\r\n").err;
            }
            return {};
        }
    }
}

// Refused when a caller's text would add words or lines to the head.
base::Error checkRequest(const ClientRequest& req) {
    return CheckRequestHead(req.method, req.target.empty() ? "/" : req.target, req.host, req.header);
}

// The request as it goes out (head, and a body held in memory), assembled before a connection is taken so that
// no connection waits for it; req passed `checkRequest`.
std::string buildRequest(const ClientRequest& req, const std::string& address) {
    bool streamed = req.bodyReader != nullptr;
    bool chunked = streamed && req.contentLength < 0;
    bool hasBody = streamed || !req.bodyBuffer.empty();
    std::int64_t length = streamed ? req.contentLength : static_cast<std::int64_t>(req.bodyBuffer.size());
    std::string head = requestHead(req, req.host.empty() ? address : req.host, chunked, hasBody, length);
    if (!streamed) {
        head += req.bodyBuffer;
    }
    return head;
}

// A request held whole in memory and small enough not to stall the releasing caller's write may be written by
// whoever hands a connection over.
bool preWritable(const ClientRequest& req, const std::string& bytes) {
    return req.bodyReader == nullptr && bytes.size() <= kPreWriteLimit;
}

}  // namespace

std::optional<Client::Reservation> Client::Reserve(const ClientRequest& req, std::function<void(Reservation)> fn) {
    Reservation r;
    r.client_ = weak_from_this().lock();
    if (!r.client_) {
        return Reservation();  // not made by New: it cannot be found again from the poller
    }
    r.reserved_ = true;
    // Built only when it goes out: a queued request holds no copy of itself.
    if (base::Error err = checkRequest(req); err) {
        r.err_ = err;
        return r;
    }
    if (base::Error err = req.ctx.Err(); err) {
        r.err_ = err;
        return r;
    }
    std::unique_lock lock(mu_);
    bool queue = false;
    auto got = takeLocked(lock, queue);
    if (!queue) {
        if (!got.ok()) {
            r.err_ = got.error();
        } else {
            r.conn_ = std::move(got->conn);
            r.slot_ = got->slot;
        }
        return r;
    }
    auto w = std::make_shared<poolWaiter>(req);
    w->then = std::move(fn);
    w->ctx = req.ctx;
    w->client = r.client_;
    w->deadline = waitDeadline(s_.poolWait);
    if (!queueTimed_ && !armQueueTimerLocked(w->deadline)) {
        return Reservation();  // the poller cannot wait: the caller's `Do` waits as ever
    }
    // Watched before it is queued, so that whoever takes it off the queue finds it registered.
    if (!req.ctx.Watch(*w)) {
        r.err_ = req.ctx.Err();
        return r;  // the queue timer, if armed for it, finds nothing to end
    }
    waiters_.push_back(std::move(w));
    return std::nullopt;
}

base::Result<ClientResponsePtr> Client::Do(const ClientRequest& req, std::chrono::nanoseconds headTimeout) {
    return Do(req, headTimeout, Reservation());
}

base::Result<ClientResponsePtr> Client::Do(const ClientRequest& req, std::chrono::nanoseconds headTimeout,
                                           Reservation reserved) {
    const bool streamed = req.bodyReader != nullptr;
    std::string head;
    acquired got;
    if (reserved.reserved_) {
        if (reserved.err_) {
            return reserved.err_;
        }
        if (!reserved.written_ && reserved.head_.empty()) {
            reserved.head_ = buildRequest(req, s_.address);  // checked by `Reserve`
        }
        head = std::move(reserved.head_);
        got.conn = std::move(reserved.conn_);
        got.slot = std::exchange(reserved.slot_, false);
        got.written = reserved.written_;
        got.writeErr = std::move(reserved.writeErr_);
    } else {
        if (base::Error err = checkRequest(req); err) {
            return err;  // before any connection is taken
        }
        head = buildRequest(req, s_.address);
        if (base::Error err = req.ctx.Err(); err) {
            return err;
        }
        auto a = acquire(preWritable(req, head) ? &head : nullptr, req.ctx);
        if (!a.ok()) {
            return a.error();
        }
        got = std::move(*a);
    }
    if (got.slot) {
        auto dialled = dialSlot(req.ctx);
        if (!dialled.ok()) {
            return dialled.error();
        }
        got.conn = std::move(*dialled);
    }
    std::shared_ptr<pooledConn> pc = std::move(got.conn);
    if (base::Error err = req.ctx.Err(); err) {
        // Given up while a connection was on its way: it goes back untouched, unless the request went out.
        release(pc, !got.written);
        return err;
    }
    bool reused = pc->uses > 0;
    ++pc->uses;
    net::Conn& c = *pc->conn;
    auto drop = [&](base::Error e) -> base::Result<ClientResponsePtr> {
        release(pc, false);
        return e;
    };

    if (got.written) {
        // Failed on the way out just as our own write would have.
        if (got.writeErr) {
            return drop(std::move(got.writeErr));
        }
    } else {
        c.SetDeadline(net::NoDeadline());
        if (auto w = net::WriteAll(c, head); w.err) {
            return drop(w.err);
        }
    }
    if (streamed) {
        if (base::Error e = writeBody(c, *req.bodyReader, req.contentLength); e) {
            return drop(e);
        }
    }

    if (headTimeout.count() > 0) {
        c.SetReadDeadline(net::DeadlineIn(headTimeout));
    }
    base::Error lastErr;
    connStream s(c, lastErr);
    for (;;) {
        auto& parser = pc->newParser();
        parser.header_limit(kAnswerHeadLimit);
        parser.body_limit(boost::none);
        if (req.method == "HEAD") {
            parser.skip(true);
        }
        boost::system::error_code ec;
        bhttp::read_header(s, pc->buf, parser, ec);
        if (ec) {
            bool nothing = ec == boost::asio::error::eof || (ec == bhttp::error::end_of_stream);
            if (lastErr && net::IsTimeout(lastErr)) {
                return drop(base::WrapText("http1: timeout awaiting response headers", lastErr));
            }
            if (reused && (nothing || lastErr)) {
                // A pooled connection the target had closed: the caller may try again on a fresh one.
                net::Addr la = c.LocalAddr(), ra = c.RemoteAddr();
                return drop(base::Error::Make<net::OpError>("read", "tcp", la.String(), ra.String(),
                                                            lastErr ? lastErr : net::ErrEOF));
            }
            if (lastErr) {
                return drop(lastErr);
            }
            if (nothing || ec == bhttp::error::partial_message) {
                return drop(ErrConnectionClosed);
            }
            return drop(base::Error::New("http1: malformed answer: " + ec.message()));
        }
        int status = static_cast<int>(parser.get().result_int());
        if (status >= 100 && status < 200 && status != 101) {
            // An interim answer: the final one follows on the same connection.
            continue;
        }
        break;
    }
    c.SetReadDeadline(net::NoDeadline());

    // The head is copied out first: the parser belongs to the connection, which serves the next exchange as
    // soon as it goes back.
    auto& parser = pc->currentParser();
    auto& msg = parser.get();
    const int status = static_cast<int>(msg.result_int());
    auto resp = std::make_shared<ClientResponse>();
    resp->status = status;
    resp->reason = std::string(msg.reason());
    for (const auto& f : msg) {
        resp->header.raw()[answerFieldKey(f.name(), f.name_string())].emplace_back(f.value());
    }
    const auto cl = parser.content_length();
    if (cl) {
        resp->contentLength = static_cast<std::int64_t>(*cl);
    }

    ClientResponse::Private& p = resp->p_;
    p.client = shared_from_this();
    p.pc = pc;
    p.done = false;
    p.released = false;
    const auto connection = msg[bhttp::field::connection];
    p.keepAlive =
        parser.keep_alive() && !base::ContainsFold({connection.data(), connection.size()}, "close") && status != 101;
    if (parser.is_done()) {
        // Nothing follows the head.
        p.done = true;
        p.release(true);
    } else if (cl && !parser.chunked() && *cl <= pc->buf.size()) {
        // The read of the head brought the whole body: it moves into the answer.
        auto bytes = static_cast<std::size_t>(*cl);
        p.heldBody.assign(static_cast<const char*>(pc->buf.data().data()), bytes);
        pc->buf.consume(bytes);
        p.held = true;
        p.done = true;
        p.release(true);
    } else if (!parser.chunked()) {
        p.direct = true;
        if (cl) {
            p.remaining = *cl;
        } else {
            p.untilClose = true;  // the parser needs end of stream for this body
            p.keepAlive = false;
        }
    }
    return resp;
}

}  // namespace kelvane::http1
