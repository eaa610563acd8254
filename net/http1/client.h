#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/condition.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/conn.h"
#include "net/http/http.h"
#include "net/poller.h"
#include "net/tls_config.h"

namespace kelvane::http1 {

/// The longest answer head the client reads from a target (status line and fields).
inline constexpr std::size_t kAnswerHeadLimit = 1 << 20;

/// The product token our HTTP/1.1 client sends as "User-Agent" (target requests and the broker upgrade).
inline constexpr const char* kUserAgent = "Kelvane-HTTP-Client/1.1";

/// "connection closed": the peer closed the connection before answering.
extern const base::Error& ErrConnectionClosed;
/// "http1: client closed".
extern const base::Error& ErrClientClosed;

/// Dials the target address ("host:port"); the context ends with the caller's patience.
using DialFunc = std::function<base::Result<net::ConnPtr>(const base::Context& ctx, const std::string& address)>;

/// No free connection within the pool wait: "http1: no free connection to %s within %v". Not a time-out
/// of the network (`net::IsTimeout` is false): the target did not fail, the pool was full.
class PoolWaitError : public base::ErrorBase {
  public:
    PoolWaitError(std::string address, std::chrono::nanoseconds wait) : address_(std::move(address)), wait_(wait) {}
    [[nodiscard]] std::string Text() const override;
    [[nodiscard]] std::string TypeName() const override { return "*http1.PoolWaitError"; }

  private:
    std::string address_;
    std::chrono::nanoseconds wait_;
};

struct ClientSettings {
    std::string address;  // host:port of the target
    bool tls = false;     // TLS of our own over the dialled connection, without verification
    std::string serverName;
    std::size_t maxConns = 5;
    std::chrono::nanoseconds poolWait = std::chrono::seconds(30);
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
    std::chrono::nanoseconds dialTimeout = std::chrono::seconds(10);
    DialFunc dial;
    /// TLS settings when tls is on (insecureSkipVerify is forced for targets; the one-shot client verifies).
    net::TlsConfig tlsConfig;
};
using ClientOption = std::function<void(ClientSettings&)>;

ClientOption WithTLS(bool on, std::string serverName = "");
ClientOption WithMaxConns(std::size_t n);
ClientOption WithPoolWait(std::chrono::nanoseconds d);
ClientOption WithIdleTimeout(std::chrono::nanoseconds d);
ClientOption WithDialTimeout(std::chrono::nanoseconds d);
/// The caller's dial function (default: TCP with the dial time-out).
ClientOption WithDial(DialFunc dial);

/// A request for `Client::Do`. The body is either bodyBuffer (when bodyReader is null) or streamed from
/// bodyReader with contentLength bytes (-1: unknown, sent chunked). bodyBuffer views the caller's bytes, which
/// must stay unchanged until `Do` returns (it copies them into the request it writes).
struct ClientRequest {
    std::string method = "GET";
    std::string target = "/";  // request target: path and query
    std::string host;          // Host header; the client's address when empty
    http::Header header;
    std::string_view bodyBuffer;
    std::shared_ptr<net::Reader> bodyReader;
    std::int64_t contentLength = 0;
    /// The caller's patience: once it ends, nothing more is dialled or sent and a wait for a connection ends.
    base::Context ctx = base::Context::Background();
};

class pooledConn;
class Client;

/// An answer whose body is streamed from the connection. The connection goes back to the pool when the body
/// has been read to its end (unless marked for close or the target asked to close), or in `Client::Do`
/// already when the whole body of declared length came with the head (it is then served from memory);
/// `Close` (also from the destructor) before that closes the connection instead. Not thread-safe.
class ClientResponse : public net::Reader {
  public:
    /// An answer of no exchange: it has no body (`Read` ends at once with `ErrEOF`).
    ClientResponse() = default;
    ~ClientResponse() override;
    ClientResponse(const ClientResponse&) = delete;
    ClientResponse& operator=(const ClientResponse&) = delete;
    int status = 0;
    std::string reason;
    http::Header header;
    /// Declared body length, -1 when unknown (chunked or until close).
    std::int64_t contentLength = -1;

    /// Body bytes; `ErrEOF` at its end.
    net::IoResult Read(char* buf, std::size_t len) override;
    /// Reads the rest of the body (at most limit bytes).
    base::Result<std::string> ReadAll(std::size_t limit = 64 << 20);
    /// The connection is closed after this exchange instead of being reused. No effect once the body has
    /// been read to its end, nor when the whole body came with the head (`Client::Do` then gave the
    /// connection back already, it was left at a clean message boundary).
    void MarkForClose();
    void Close();

  private:
    friend class Client;
    // The exchange behind the body, part of the answer so that an answer is one allocation.
    struct Private {
        std::shared_ptr<Client> client;
        std::shared_ptr<pooledConn> pc;
        bool done = true;  // no exchange until Client::Do fills this in
        // A body of declared length or one that ends with the connection is read straight into the caller's
        // buffer (no parser, no copy through the connection buffer): `remaining` bytes, or until end of stream.
        bool direct = false;
        bool untilClose = false;
        std::uint64_t remaining = 0;
        bool markClose = false;
        bool keepAlive = true;
        bool released = true;
        // The whole body came with the head: it is served from here and the connection went back at once.
        bool held = false;
        std::string heldBody;
        std::size_t heldAt = 0;
        base::Error err;

        net::IoResult readDirect(char* out, std::size_t len);
        net::IoResult readParsed(char* out, std::size_t len);
        void release(bool reuse);
    };
    Private p_;
};
using ClientResponsePtr = std::shared_ptr<ClientResponse>;

/// An HTTP/1.1 client with a pool for one target: at most maxConns connections (idle, busy or dialling),
/// requests wait up to poolWait for one, idle connections are closed after idleTimeout, connections live
/// as long as they work. Thread safe.
class Client : public std::enable_shared_from_this<Client> {
  public:
    static std::shared_ptr<Client> New(const std::vector<ClientOption>& opts);
    ~Client();

    /// Sends req and waits at most headTimeout (zero: no limit) for the answer head after the request went
    /// out. Errors: a dead pooled connection is a `net::OpError` of "read" on "tcp"; `ErrConnectionClosed`
    /// when a fresh connection closed before answering; `net::IsTimeout` for the head time-out, a dial
    /// time-out or one of the system; `PoolWaitError` when no connection became free; a head that
    /// `CheckRequestHead` refuses fails with its error before any connection is taken; the context's error
    /// when req.ctx ended before the request went out (then nothing was sent).
    base::Result<ClientResponsePtr> Do(const ClientRequest& req, std::chrono::nanoseconds headTimeout);

    /// A request's hold on the pool from `Reserve` to `Do`: a connection (its request possibly written on it
    /// already), a slot to dial one, or the error that ended the wait for one. Empty (default): nothing is
    /// reserved and `Do` takes a connection itself. One that `Do` did not use gives back what it holds when it
    /// goes (a connection whose request went out is closed). Move-only.
    class Reservation {
      public:
        Reservation() = default;
        Reservation(Reservation&& o) noexcept;
        Reservation& operator=(Reservation&& o) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation();

      private:
        friend class Client;
        void giveBack();

        std::shared_ptr<Client> client_;
        std::string head_;  // the request as it goes out, once built (else `Do` builds it)
        std::shared_ptr<pooledConn> conn_;
        bool slot_ = false;
        bool written_ = false;  // head_ went out on conn_, with writeErr_ as the write's result
        base::Error writeErr_;
        base::Error err_;        // the wait ended without a connection: what `Do` returns
        bool reserved_ = false;  // from `Reserve`: head_ and the rest are what `Do` uses
    };

    /// Takes what `Do(req, ...)` needs from the pool without a task that waits for it. When a connection or a
    /// slot is free, or req fails at once (a refused head, an ended context, a closed client), the reservation
    /// is returned and fn is dropped; it is also returned empty when the client cannot wait this way. Otherwise
    /// req joins the queue of waiting callers, in arrival order with the callers of `Do`, nullopt is returned,
    /// and fn runs once with the reservation: when a connection (whose request may have been written already)
    /// or a slot is handed over, when req.ctx ends (its error) or when the pool wait passes (`PoolWaitError`),
    /// or when the client closes (`ErrClientClosed`). fn runs on the task that handed over or closed, or on the
    /// poller's thread: it must be short and must never block; the exchange goes on a task of its own with
    /// `Do(req, headTimeout, reservation)`. req must stay valid and unchanged until that `Do`.
    std::optional<Reservation> Reserve(const ClientRequest& req, std::function<void(Reservation)> fn);
    /// `Do` with what `Reserve` gave for the same req: the exchange on the reserved connection (or one dialled
    /// on the reserved slot), or the error the wait ended with. An empty reservation: plain `Do`.
    base::Result<ClientResponsePtr> Do(const ClientRequest& req, std::chrono::nanoseconds headTimeout,
                                       Reservation reserved);
    /// Whether a request now would have to wait for a connection (none idle, no room to dial, or others
    /// waiting). A snapshot: it may have changed by the time the caller acts on it.
    [[nodiscard]] bool MustWait();

    /// Closes the idle connections and makes further requests fail; busy ones close when released.
    void Close();
    [[nodiscard]] bool TLS() const { return s_.tls; }
    [[nodiscard]] const std::string& Address() const { return s_.address; }

    // For tests: connections open now, and of those, idle; callers queued for a connection.
    std::size_t OpenConns();
    std::size_t IdleConns();
    std::size_t Waiting();

    explicit Client(ClientSettings s);

  private:
    friend struct ClientResponse::Private;  // gives its connection back
    struct acquired;
    // Under the lock: a fresh idle connection or a free slot (counted in open_); neither, with queue set, when
    // the caller has to wait. ErrClientClosed once closed.
    base::Result<acquired> takeLocked(std::unique_lock<std::mutex>& lock, bool& queue);
    // request: the caller's whole request when a hand-over may write it for the caller (see poolWaiter).
    base::Result<acquired> acquire(const std::string* request, const base::Context& ctx);
    // The connection of a slot: dialled (and TLS set up); on failure the slot is given back.
    base::Result<std::shared_ptr<pooledConn>> dialSlot(const base::Context& ctx);
    void releaseSlot();
    // The client's one wait on the poller for the waiters of `Reserve`: they leave the queue in arrival order
    // and all wait as long, so the earliest deadline is the first one's. Armed for at.
    bool armQueueTimerLocked(std::chrono::steady_clock::time_point at);
    // Ends the waits of `Reserve` whose time passed or whose context ended; timerFired: the queue timer ran.
    void endWaits(bool timerFired);
    // Why a wait for a connection ended without one: the context's end, else the pool wait.
    [[nodiscard]] base::Error waitEnded(const base::Context& ctx) const;
    void release(const std::shared_ptr<pooledConn>& c, bool reuse);
    struct poolWaiter;
    // A freed slot goes to the longest waiting caller (returned, to be woken once the lock is released), else
    // back to the pool.
    std::shared_ptr<poolWaiter> freeSlotLocked();

    ClientSettings s_;
    std::mutex mu_;
    std::deque<std::shared_ptr<poolWaiter>> waiters_;
    std::vector<std::shared_ptr<pooledConn>> idle_;
    std::size_t open_ = 0;  // idle + busy + dialling
    bool closed_ = false;
    net::Poller::Id queueTimer_ = 0;  // 0 also while a task keeps the time (the poller could not)
    bool queueTimed_ = false;         // a wait on the poller (or a task) will end the waits that are due
    // Where the idle sweeper sleeps: shared with it, so that it need not hold the client meanwhile.
    struct sweeperState {
        std::mutex mu;
        base::Condition cv;
        bool stop = false;
    };
    std::shared_ptr<sweeperState> sweeper_ = std::make_shared<sweeperState>();
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace kelvane::http1
