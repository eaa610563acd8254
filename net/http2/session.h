#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/condition.h"
#include "base/context.h"
#include "base/error.h"
#include "base/spin_mutex.h"
#include "base/task.h"
#include "net/conn.h"
#include "net/http/http.h"
#include "net/http2/allocator.h"
#include "net/http2/buffer.h"
#include "net/http2/completion_queue.h"
#include "net/http2/dispatcher.h"
#include "net/http2/validator.h"
#include "net/http2/write_role.h"

namespace kelvane::http2 {

/// "http2: stream reset": the peer reset the stream.
extern const base::Error& ErrStreamReset;
/// "http2: stream closed": the stream was ended from our side (per-stream close, or a finished handler).
extern const base::Error& ErrStreamClosed;
/// "http2: connection closed": the connection under the stream ended.
extern const base::Error& ErrConnClosed;

/// What every connection announces and how it buffers. Defaults are the tunnel's.
struct SessionConfig {
    bool extendedConnect = true;
    std::uint32_t maxConcurrentStreams = 250;
    std::uint32_t initialWindowSize = 1048576;
    std::uint32_t maxFrameSize = 1048576;
    std::uint32_t headerTableSize = 4096;
    std::uint32_t maxHeaderListSize = 1048896;
    std::int32_t connectionWindow = 1048576;
    /// Bytes buffered for the whole connection below which connection credit is returned on receipt.
    std::size_t connectionBufferBudget = 8 * 1024 * 1024;
    /// Bytes a stream may hold unsent before `Write` blocks, at most: a stream holds no more than the peer's
    /// window lets go now, or 64 KiB, whichever is more.
    std::size_t streamSendBuffer = 256 * 1024;
    /// Running stream tasks at most; further streams wait in a queue.
    std::size_t maxRunningStreams = 256;
    std::uint64_t resetBurst = 1000;
    std::uint64_t resetRate = 33;
    /// The server's own failure reports.
    std::function<void(const std::string&)> log;
};

enum class Role { Server, Client };

class Session;

/// One HTTP/2 stream as both roles see it. All fields are guarded by the session lock unless said otherwise.
struct Stream : std::enable_shared_from_this<Stream> {
    Stream(Session& s, std::int32_t streamId, const SessionConfig& cfg)
        : session(s), id(streamId), validator(cfg.extendedConnect, cfg.maxHeaderListSize) {}

    Session& session;
    std::int32_t id;
    // Server: the request; a request that breaks the protocol is `Failed()` and its stream reset. Client: only
    // collects the response head.
    RequestValidator validator;
    // A fact of the request, not a step of a state: set before the handler starts, read by it without the lock.
    bool endOnHead = false;  // the request's HEADERS frame ended the stream

    // Client: the response head.
    int status = 0;
    bool headDone = false;
    std::vector<std::pair<std::string, std::string>> respFields;

    /// Where the peer's side stands. Ended: its END_STREAM arrived (what is buffered can still be read).
    /// Dropping: the body was closed or the stream ended by us, so what arrives is dropped.
    enum class Inbound { Open, Dropping, Ended, EndedDropped };
    /// Where our side stands: no head yet, head submitted (DATA may follow), END_STREAM queued after what is
    /// buffered (no more DATA), the same with RST_STREAM(NO_ERROR) to follow it because the peer still sends
    /// to an answer that is complete, END_STREAM sent. Only ever moves forward.
    enum class Outbound { Idle, Open, Ending, EndingReset, Ended };
    /// The handler's life (server): serving (it runs, or waits for a task), taken over (`Hijack`: the stream
    /// is its connection now), taken over and ended in order on both sides (its context ends once it returns,
    /// so that nothing waiting on the context cuts its last bytes short), finished (it returned, or the session
    /// answered the request itself), finished after a take-over. Only ever moves forward.
    enum class Handler { Serving, TakenOver, TakenOverEnded, Finished, FinishedTakenOver };

    // Inbound bytes and their end.
    ByteQueue in;
    Inbound inbound = Inbound::Open;

    // Outbound.
    ByteQueue out;
    Outbound outbound = Outbound::Idle;
    // nghttp2's own record beside our side's state: it was told that no DATA is ready, so it must be resumed
    // when some is.
    bool deferred = false;

    Handler handler = Handler::Serving;

    [[nodiscard]] bool remoteEnded() const { return inbound == Inbound::Ended || inbound == Inbound::EndedDropped; }
    [[nodiscard]] bool dropsInbound() const { return inbound == Inbound::Dropping || inbound == Inbound::EndedDropped; }
    void endRemote() { inbound = dropsInbound() ? Inbound::EndedDropped : Inbound::Ended; }
    void dropInbound() { inbound = remoteEnded() ? Inbound::EndedDropped : Inbound::Dropping; }
    [[nodiscard]] bool headSubmitted() const { return outbound != Outbound::Idle; }
    [[nodiscard]] bool localEnd() const { return outbound >= Outbound::Ending; }
    [[nodiscard]] bool endSent() const { return outbound == Outbound::Ended; }
    /// The state that queuing our END_STREAM moves to: once the handler is done, a peer that still sends is
    /// reset after it.
    [[nodiscard]] Outbound ending() const {
        return handlerDone() && !remoteEnded() ? Outbound::EndingReset : Outbound::Ending;
    }
    [[nodiscard]] bool takenOver() const {
        return handler == Handler::TakenOver || handler == Handler::TakenOverEnded ||
               handler == Handler::FinishedTakenOver;
    }
    [[nodiscard]] bool handlerDone() const {
        return handler == Handler::Finished || handler == Handler::FinishedTakenOver;
    }
    void takeOver() {
        if (handler == Handler::Serving) {
            handler = Handler::TakenOver;
        } else if (handler == Handler::Finished) {
            handler = Handler::FinishedTakenOver;
        }
    }
    /// The handler returned. True when the stream ended in order while it was taken over: its context is to
    /// end now.
    bool finishHandler() {
        bool endContext = handler == Handler::TakenOverEnded;
        handler = takenOver() ? Handler::FinishedTakenOver : Handler::Finished;
        return endContext;
    }

    // The stream as a whole, apart from either side's state: it ends from any of them (a reset, nghttp2's close
    // of the stream, the connection's end).
    bool closed = false;            // nghttp2 closed the stream, or the connection ended
    std::atomic<bool> gone{false};  // mirrors closed, readable without the lock
    base::Error err;                // why reads and writes fail once closed

    net::Deadline readDeadline{};
    net::Deadline writeDeadline{};
    base::Condition readCv;
    base::Condition writeCv;

    // Not a child of the connection's context: the connection's end cancels each stream itself, and the
    // streams do not contend on one parent. Set when the stream is made, never changed.
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel;

    // Server: the response head the handler prepares.
    std::vector<std::string> respHead;  // name, value, name, value, ... from :status on (empty: 200)
};
using StreamPtr = std::shared_ptr<Stream>;

/// The response head's fields as HTTP/2 sends them: ":status" (200 when status is 0) first, then the header's
/// fields in lower case without the hop-by-hop ones, flattened as name, value, name, value, ...
std::vector<std::string> ResponseHead(int status, const http::Header& header);

/// An nghttp2 session driven sans-I/O: bytes in with `Receive`, frames out with `Produce`. One lock guards the
/// session and every stream; the C callbacks run under it and never let an exception out. The I/O tasks
/// (`Run`) and the stream tasks block on condition variables of this lock. Two small locks beside it keep the
/// hand-offs off it: stream dispatch (admitted streams waiting for a task) and finished handlers' answers,
/// which one task at a time applies for all.
class Session {
  public:
    /// Called (under no lock) on a task of its own for each complete request head (server role). True when the
    /// stream goes on without the task: it counts as running until `EndHandedOn`.
    using StreamHandler = std::function<bool(const StreamPtr&)>;

    Session(Role role, SessionConfig cfg, StreamHandler onRequest);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Feeds bytes read from the peer. An error means the connection is to end (a GOAWAY may be queued).
    base::Error Receive(const std::uint8_t* data, std::size_t len);
    /// Appends pending frames to out, up to about max bytes; returns how many were appended.
    std::size_t Produce(std::vector<char>& out, std::size_t max);
    /// Waits until there are frames to send (true) or the session is over (false).
    bool WaitForOutput();
    /// True once nothing more will be read or written.
    bool Finished();
    /// Ends the connection: every stream fails with err (or ErrConnClosed), every waiter wakes.
    void Fail(base::Error err);
    /// Starts no further stream tasks and waits until the running ones have returned.
    void WaitStreams();

    /// Runs the reader and writer over conn until the connection ends; closes conn; returns why it ended
    /// (empty for an orderly end). The writer runs here; the reader runs on tasks started with `base::Go`, one
    /// at a time: a reader whose read admitted streams serves them and a new reader task carries on.
    base::Error Run(const net::ConnPtr& conn);

    // Stream operations for the stream tasks (they take the lock).
    /// With waitUntil, a read that finds nothing by then fails with `net::ErrWouldBlock`.
    net::IoResult ReadStream(const StreamPtr& st, char* buf, std::size_t len,
                             net::Deadline waitUntil = net::NoDeadline());
    /// Calls fn once, on the poller's task (`net::Poller`), when `ReadStream` would not wait: bytes or the end
    /// arrived, the stream ended, its inbound side is dropped or the read deadline passed; also, spuriously,
    /// when a deadline was set. One wait at a time per stream. False (fn dropped) when the poller cannot run.
    bool NotifyReadable(const StreamPtr& st, std::function<void()> fn);
    /// Queues buf for the stream, waiting while its send buffer is full. With silence, a wait during which the
    /// peer takes nothing for that long fails with a time-out error.
    net::IoResult WriteStream(const StreamPtr& st, const char* buf, std::size_t len,
                              std::chrono::nanoseconds silence = {});
    /// How many bytes `WriteStream` takes now without waiting for the peer (the head is submitted first on a
    /// server): what its window lets go beyond the buffered bytes, and the floor a stream may always hold. A
    /// write of that many may still wait for the connection's writer, never for the peer. With wait, first
    /// waits until that is at least one. The silence and the errors of `WriteStream`.
    net::IoResult StreamRoom(const StreamPtr& st, bool wait, std::chrono::nanoseconds silence = {});
    /// Server: submits the response head now if not done yet (status 200 when none set).
    base::Error FlushHead(const StreamPtr& st);
    /// Ends our side: END_STREAM after the queued DATA (on HEADERS when nothing was sent).
    void EndLocal(const StreamPtr& st);
    /// Drops unread and future inbound bytes, returning their credit.
    void DiscardInbound(const StreamPtr& st);
    /// RST_STREAM with code; the stream's operations then fail with ErrStreamClosed.
    base::Error ResetStream(const StreamPtr& st, std::uint32_t code);
    /// Server: the handler returned.
    void FinishStream(const StreamPtr& st);
    /// Server: the handler returned with this head (`ResponseHead`'s fields; empty when it was set already) and
    /// these bytes still to send. Never waits for the session lock: when another task holds the completion role,
    /// that task applies this one too.
    void Complete(const StreamPtr& st, std::vector<std::string> head, std::string data);
    /// Server: a stream its handler handed on (see `StreamHandler`) is over, after its `Complete`. The session
    /// may end as soon as this returns.
    void EndHandedOn();
    void SetDeadlines(const StreamPtr& st, bool read, bool write, net::Deadline t);
    void MarkHijacked(const StreamPtr& st);
    /// Server: the fields the head will carry (as `ResponseHead` makes them), unless it was submitted already.
    void SetResponseHead(const StreamPtr& st, std::vector<std::string> head);

    // Client operations.
    base::Result<StreamPtr> SubmitRequest(const std::vector<std::pair<std::string, std::string>>& fields,
                                          bool endStream);
    /// Waits for the response head of a client stream.
    base::Error WaitResponse(const StreamPtr& st, net::Deadline deadline);
    base::Error Ping(std::chrono::nanoseconds timeout);
    /// Sends GOAWAY(NO_ERROR) and lets the session end once streams are done.
    void Shutdown();

    /// Runs f under the session lock (for reading stream fields).
    template <typename F>
    auto WithLock(F f) {
        std::lock_guard lock(mu_);
        return f();
    }

    // Introspection for tests and diagnostics.
    std::size_t OpenStreams();
    std::size_t RunningStreamTasks();
    std::size_t BufferedBytes();
    [[nodiscard]] const SessionConfig& Config() const { return cfg_; }
    [[nodiscard]] Role GetRole() const { return role_; }
    void Log(const std::string& text) const;

    // nghttp2 callbacks (public so that the C trampolines can reach them).
    int onBeginHeaders(const nghttp2_frame* frame);
    int onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
    int onFrameRecv(const nghttp2_frame* frame);
    int onDataChunk(std::uint8_t flags, std::int32_t id, const std::uint8_t* data, std::size_t len);
    int onStreamClose(std::int32_t id, std::uint32_t code);
    int onFrameSend(const nghttp2_frame* frame);
    ssize_t onDataRead(std::int32_t id, std::size_t length, std::uint32_t* flags, Stream* st);
    int onSendData(nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length, Stream* st);

  private:
    // session.cpp: construction, lifetime, serving.
    std::unique_lock<std::mutex> lockSession();
    Stream* findLocked(std::int32_t id);
    void failLocked(base::Error err);
    bool finishedLocked();
    /// Cancels the contexts of streams that ended in order (taken off ended_ under the lock, called without
    /// it) and drops them: canceling and freeing need not hold up the session.
    static void releaseEnded(std::vector<StreamPtr>& ended);
    void queueHandlerLocked(const StreamPtr& st);
    /// Starts a stream task when admitted streams wait and no started task is on its way to them.
    void startStreamTasks();
    void streamTask();
    /// Runs handlers for st and then for further admitted streams until none is left for this task.
    void serveStreams(StreamPtr st, bool startNext);

    // session_reader.cpp: the reader (one task at a time; takes mu_ itself).
    base::Error receive(const std::uint8_t* data, std::size_t len);
    base::Error receiveLocked(const std::uint8_t* data, std::size_t len);
    /// Starts a reader task (counted in readers): at Run's start, and at each hand-over.
    void startReader(const net::ConnPtr& conn, base::WaitGroup& readers);
    /// The reader: reads and feeds the session until a batch admits streams, then serves them while a new
    /// reader task carries on.
    void readerTask(const net::ConnPtr& conn, base::WaitGroup& readers);
    StreamPtr readUntilStreams(net::Conn& conn, bool& startNext);
    /// A server stream with its context, before it has an id.
    StreamPtr newStream();

    // session_writer.cpp: the write role and the completion role (all under mu_ but writeUntilFinished).
    void notifyWriterLocked();
    /// Takes the write role if nobody holds it and there is a connection to write to.
    bool claimWriteLocked();
    /// With the write role: produces and writes up to rounds batches (the lock is released while writing), then
    /// gives the role up, waking the writer task if frames remain. With produced, write_.buf holds the first batch.
    void drainLocked(std::unique_lock<std::mutex>& lock, int rounds, bool produced = false);
    /// Run's start: takes the write role and produces the first frames (our SETTINGS) before any reader runs.
    void primeWriterLocked();
    /// The writer task: writes whatever is produced until the session is finished; returns the write error.
    base::Error writeUntilFinished();
    std::size_t produceLocked(std::vector<char>& out, std::size_t max);
    bool writerMayGoLocked();
    /// Applies the completions queued by `Complete`.
    void applyCompletionsLocked();

    // session_callbacks.cpp: nghttp2's callbacks (under mu_, inside mem_recv or mem_send).
    static void setCallbacks(nghttp2_session_callbacks* cbs);
    /// The data provider that reads DATA from st's send buffer.
    static nghttp2_data_provider dataProvider(Stream& st);
    /// Resets st with PROTOCOL_ERROR for a request that breaks the protocol; its reads and writes then fail
    /// with `ErrStreamReset` wrapped with why.
    void rejectLocked(Stream& st, const std::string& why);

    // session_streams.cpp: the stream operations' helpers (under mu_).
    bool waitLocked(std::unique_lock<std::mutex>& lock, base::Condition& cv, net::Deadline deadline);
    void closeStreamLocked(Stream& st, base::Error err);
    void consumeLocked(Stream& st, std::size_t n);
    void releaseConnCreditLocked();
    base::Error submitHeadLocked(const StreamPtr& st, bool withBody);
    void resumeLocked(Stream& st);
    net::IoResult roomLocked(std::unique_lock<std::mutex>& lock, const StreamPtr& st, std::chrono::nanoseconds silence,
                             bool wait, bool byWindow);
    /// What the peer's windows, the stream's and the connection's, let go of st now.
    std::size_t peerWindowLocked(const Stream& st);
    /// Bytes st may hold unsent now (see `SessionConfig::streamSendBuffer`).
    std::size_t sendLimitLocked(const Stream& st);
    void completeLocked(const StreamPtr& st, std::vector<std::string>& head, const std::string& data);
    void finishLocked(const StreamPtr& st);

    // The members, grouped by who owns them.

    // Set at construction, never changed after.
    Role role_;
    SessionConfig cfg_;
    StreamHandler onRequest_;
    SessionAllocator alloc_;  // outlives ngh_, deleted in the destructor's body
    base::Context connCtx_;
    base::CancelFunc connCancel_;

    // Under mu_, the session lock.
    base::SpinMutex mu_;
    // The nghttp2 session and the streams.
    nghttp2_session* ngh_ = nullptr;  // made at construction; every call on it is under mu_
    using streamMap =
        std::map<std::int32_t, StreamPtr, std::less<>, SessionAllocatorOf<std::pair<const std::int32_t, StreamPtr>>>;
    streamMap streams_{streamMap::allocator_type(alloc_)};
    std::vector<StreamPtr> ended_;  // closed in order, to be canceled and dropped once the lock is released
    BlockPool pool_;
    std::size_t connBuffered_ = 0;  // inbound bytes the streams hold
    std::size_t connOwed_ = 0;      // connection credit held back while connBuffered_ is over the budget
    // The connection's state.
    net::ConnPtr conn_;  // while Run serves it
    bool dead_ = false;
    base::Error deadErr_;
    base::Error writeErr_;  // set by the write role's holder
    base::Error readErr_;   // set by the reader
    std::uint64_t pingsSent_ = 0;
    std::uint64_t pingsAcked_ = 0;
    base::Condition pingCv_;
    // Waking the writer task.
    base::Condition writerCv_;
    bool writerSignaled_ = false;        // the writer task was woken and has not looked yet
    bool stalled_ = false;               // the last Produce found nothing although nghttp2 wanted to write
    std::size_t unsent_ = 0;             // answers completed since frames were last produced
    std::vector<char>* sink_ = nullptr;  // Produce's buffer while mem_send runs

    // The write role's: held and given up under mu_; its buffer is its holder's (write_role.h).
    WriteRole write_;

    // The reader's: one reader task at a time (the hand-over in README.md), so these need no lock.
    // The read buffer (kReadChunk bytes once the reader starts): left uninitialised, so that only the pages reads
    // reached are resident.
    std::unique_ptr<std::uint8_t[]> rbuf_;
    std::vector<StreamPtr> spare_;  // streams made ahead for the requests to come
    std::size_t spareUsed_ = 0;     // streams the requests since the last refill asked for

    // The dispatcher's: its own lock, taken inside mu_ or alone (dispatcher.h).
    Dispatcher dispatch_;  // admitted streams and their tasks

    // The completion queue's: its own lock, taken inside mu_ or alone (completion_queue.h).
    CompletionQueue completions_;  // finished handlers' answers
};

}  // namespace kelvane::http2
