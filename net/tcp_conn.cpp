#include "net/tcp_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "net/errors.h"
#include "net/hostport.h"
#include "net/poller.h"

namespace kelvane::net {

struct TcpConn::Private {};
struct TcpListener::Private {};

namespace {

std::int64_t toNs(Deadline t) {
    if (t == NoDeadline()) {
        return 0;
    }
    // A deadline at the clock's epoch would read as "none"; push it one tick on.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return ns == 0 ? 1 : ns;
}

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

base::Error timeoutError() { return base::Error::Make<TimeoutError>(); }

void kick(int efd) {
    const std::uint64_t one = 1;
    // The counter only saturates after 2^64 kicks; a failure here can only be EAGAIN at saturation.
    [[maybe_unused]] auto r = ::write(efd, &one, sizeof one);
}

void drain(int efd) {
    std::uint64_t v;
    [[maybe_unused]] auto r = ::read(efd, &v, sizeof v);
}

std::string sockaddrText(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (ss.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
        port = ntohs(sin->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
        port = ntohs(sin6->sin6_port);
    } else {
        return {};
    }
    return JoinHostPort(host, std::to_string(port));
}

std::string localText(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return {};
    }
    return sockaddrText(ss);
}

std::string peerText(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return {};
    }
    return sockaddrText(ss);
}

int newEventFd() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

// Owns an eventfd shared with a context callback that may outlive the dial.
struct CancelFd {
    int fd = newEventFd();
    ~CancelFd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

timespec remaining(std::int64_t deadlineNs, bool* expired) {
    timespec ts{};
    const std::int64_t left = deadlineNs - nowNs();
    *expired = left <= 0;
    if (left > 0) {
        ts.tv_sec = static_cast<time_t>(left / 1000000000);
        ts.tv_nsec = static_cast<long>(left % 1000000000);
    }
    return ts;
}

}  // namespace

TcpConn::TcpConn(const Private&, int fd, int readWake, int writeWake)
    : fd_(fd), readWake_(readWake), writeWake_(writeWake) {
    local_ = Addr{"tcp", localText(fd)};
    remote_ = Addr{"tcp", peerText(fd)};
}

base::Result<TcpConnPtr> TcpConn::FromFd(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        const int e = base::runtime::LastError();
        ::close(fd);
        return base::Error::Make<SyscallError>("fcntl", e);
    }
    const int rw = newEventFd();
    const int ww = newEventFd();
    if (rw < 0 || ww < 0) {
        const int e = base::runtime::LastError();
        ::close(fd);
        if (rw >= 0) {
            ::close(rw);
        }
        if (ww >= 0) {
            ::close(ww);
        }
        return base::Error::Make<SyscallError>("eventfd", e);
    }
    return std::make_shared<TcpConn>(Private{}, fd, rw, ww);
}

TcpConn::~TcpConn() {
    if (!closed_.load()) {
        if (readWatch_ != 0) {
            Poller::Get().Cancel(readWatch_, true);
        }
        ::close(fd_);
        ::close(readWake_);
        ::close(writeWake_);
    }
}

base::Error TcpConn::opError(const char* op, base::Error cause) const {
    return base::Error::Make<OpError>(op, "tcp", local_.address, remote_.address, std::move(cause));
}

// Waits until the socket may be ready in direction d, the deadline passes or the connection is closed.
// An empty result means "try again".
base::Error TcpConn::waitReady(Dir d, std::int64_t limitNs) {
    const bool rd = d == Dir::Read;
    const int wake = rd ? readWake_ : writeWake_;
    std::int64_t dl;
    {
        std::lock_guard lock(mu_);
        if (closed_.load()) {
            return ErrClosed;
        }
        dl = rd ? readDeadline_.load() : writeDeadline_.load();
        (rd ? readPolling_ : writePolling_) = true;
        (rd ? readPollDeadline_ : writePollDeadline_) = dl;
    }
    if (limitNs != 0 && (dl == 0 || limitNs < dl)) {
        dl = limitNs;
    }
    pollfd fds[2] = {{fd_, static_cast<short>(rd ? POLLIN : POLLOUT), 0}, {wake, POLLIN, 0}};
    int r;
    if (dl != 0) {
        bool expired = false;
        const timespec ts = remaining(dl, &expired);
        r = expired ? 0 : base::runtime::Poll(fds, 2, &ts);
    } else {
        r = base::runtime::Poll(fds, 2, nullptr);
    }
    const int e = base::runtime::LastError();
    {
        std::lock_guard lock(mu_);
        (rd ? readPolling_ : writePolling_) = false;
    }
    if (r < 0 && e != EINTR) {
        return base::Error::Make<SyscallError>("poll", e);
    }
    if (r > 0 && (fds[1].revents & POLLIN) != 0) {
        drain(wake);
    }
    return {};
}

IoResult TcpConn::Read(char* buf, std::size_t len) { return read(buf, len, 0); }

IoResult TcpConn::ReadWithin(char* buf, std::size_t len, std::chrono::nanoseconds wait) {
    return read(buf, len, nowNs() + std::max<std::int64_t>(wait.count(), 0));
}

IoResult TcpConn::read(char* buf, std::size_t len, std::int64_t giveUpNs) {
    if (len == 0) {
        return {};
    }
    std::lock_guard rl(readMu_);
    for (;;) {
        if (closed_.load(std::memory_order_acquire)) {
            return {0, opError("read", ErrClosed)};
        }
        const std::int64_t dl = readDeadline_.load(std::memory_order_acquire);
        if (dl != 0 && nowNs() >= dl) {
            return {0, opError("read", timeoutError())};
        }
        const ssize_t n = ::recv(fd_, buf, len, 0);
        if (n > 0) {
            return {static_cast<std::size_t>(n), {}};
        }
        if (n == 0) {
            return {0, ErrEOF};
        }
        if (base::runtime::LastError() == EINTR) {
            continue;
        }
        if (base::runtime::LastError() != EAGAIN && base::runtime::LastError() != EWOULDBLOCK) {
            return {0, opError("read", base::Error::Make<SyscallError>("read", base::runtime::LastError()))};
        }
        if (giveUpNs != 0 && nowNs() >= giveUpNs) {
            return {0, ErrWouldBlock};
        }
        if (auto err = waitReady(Dir::Read, giveUpNs)) {
            return {0, opError("read", err)};
        }
    }
}

IoResult TcpConn::Write(const char* buf, std::size_t len) {
    std::lock_guard wl(writeMu_);
    std::size_t done = 0;
    for (;;) {
        if (closed_.load(std::memory_order_acquire)) {
            return {done, opError("write", ErrClosed)};
        }
        if (done == len) {
            return {done, {}};
        }
        const std::int64_t dl = writeDeadline_.load(std::memory_order_acquire);
        if (dl != 0 && nowNs() >= dl) {
            return {done, opError("write", timeoutError())};
        }
        const ssize_t n = ::send(fd_, buf + done, len - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (base::runtime::LastError() == EINTR) {
            continue;
        }
        if (base::runtime::LastError() != EAGAIN && base::runtime::LastError() != EWOULDBLOCK) {
            return {done, opError("write", base::Error::Make<SyscallError>("write", base::runtime::LastError()))};
        }
        if (auto err = waitReady(Dir::Write)) {
            return {done, opError("write", err)};
        }
    }
}

bool TcpConn::NotifyReadable(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (closed_.load()) {
        Poller::Get().Post(std::move(fn));
        return true;
    }
    const std::int64_t dl = readDeadline_.load();
    const Deadline at =
        dl == 0 ? NoDeadline() : Deadline(std::chrono::duration_cast<Deadline::duration>(std::chrono::nanoseconds(dl)));
    // Under mu_: Close sees the wait and ends it before the descriptor goes.
    readWatch_ = Poller::Get().Wait(fd_, at, std::move(fn));
    readWatchDeadline_ = dl;
    return readWatch_ != 0;
}

base::Error TcpConn::Close() {
    std::uint64_t watch = 0;
    {
        std::lock_guard lock(mu_);
        if (closed_.load()) {
            return opError("close", ErrClosed);
        }
        closed_.store(true, std::memory_order_release);
        watch = std::exchange(readWatch_, 0);
    }
    kick(readWake_);
    kick(writeWake_);
    if (watch != 0) {
        Poller::Get().Cancel(watch, true);  // a waiting copy reads the close
    }
    // The woken reader and writer leave at once; only then is the descriptor released, so that no task
    // polls a number the system may already have handed to someone else.
    std::scoped_lock both(readMu_, writeMu_);
    ::close(fd_);
    ::close(readWake_);
    ::close(writeWake_);
    return {};
}

void TcpConn::setDeadline(Dir d, Deadline t) {
    const std::int64_t ns = toNs(t);
    const bool rd = d == Dir::Read;
    std::lock_guard lock(mu_);
    (rd ? readDeadline_ : writeDeadline_).store(ns, std::memory_order_release);
    const bool polling = rd ? readPolling_ : writePolling_;
    const std::int64_t used = rd ? readPollDeadline_ : writePollDeadline_;
    // A later deadline is noticed when the poll wakes at the earlier one; only an earlier one needs a kick.
    if (polling && ns != 0 && (used == 0 || ns < used)) {
        kick(rd ? readWake_ : writeWake_);
    }
    // The same for the poller's wait: fired early, it is made again with the new deadline.
    if (rd && readWatch_ != 0 && ns != 0 && (readWatchDeadline_ == 0 || ns < readWatchDeadline_)) {
        Poller::Get().Cancel(std::exchange(readWatch_, 0), true);
    }
}

base::Error TcpConn::SetDeadline(Deadline t) {
    if (closed_.load()) {
        return opError("set", ErrClosed);
    }
    setDeadline(Dir::Read, t);
    setDeadline(Dir::Write, t);
    return {};
}

base::Error TcpConn::SetReadDeadline(Deadline t) {
    if (closed_.load()) {
        return opError("set", ErrClosed);
    }
    setDeadline(Dir::Read, t);
    return {};
}

base::Error TcpConn::SetWriteDeadline(Deadline t) {
    if (closed_.load()) {
        return opError("set", ErrClosed);
    }
    setDeadline(Dir::Write, t);
    return {};
}

base::Error TcpConn::CloseWrite() {
    std::lock_guard wl(writeMu_);
    if (closed_.load()) {
        return opError("close", ErrClosed);
    }
    if (::shutdown(fd_, SHUT_WR) != 0) {
        return opError("close", base::Error::Make<SyscallError>("shutdown", base::runtime::LastError()));
    }
    return {};
}

base::Error TcpConn::SetNoDelay(bool on) {
    std::lock_guard wl(writeMu_);
    if (closed_.load()) {
        return opError("set", ErrClosed);
    }
    const int v = on ? 1 : 0;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
        return opError("set", base::Error::Make<SyscallError>("setsockopt", base::runtime::LastError()));
    }
    return {};
}

namespace {

struct AddrInfoList {
    addrinfo* head = nullptr;
    ~AddrInfoList() {
        if (head != nullptr) {
            ::freeaddrinfo(head);
        }
    }
};

base::Error lookup(const std::string& host, const std::string& port, int flags, AddrInfoList* out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out->head);
    if (rc == 0) {
        return {};
    }
    std::string why;
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
        why = "no such host";
    } else if (rc == EAI_SERVICE) {
        return base::Error::New("lookup " + host + ": unknown port " + port);
    } else if (rc == EAI_SYSTEM) {
        why = SyscallError("", base::runtime::LastError()).Text();
    } else {
        why = ::gai_strerror(rc);
    }
    return base::Error::New("lookup " + host + ": " + why);
}

// One connection attempt to one resolved address. Returns the socket or an error (the cause of the
// dial error).
base::Result<int> connectOne(const addrinfo* ai, std::int64_t deadlineNs, int cancelFd) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        return base::Error::Make<SyscallError>("socket", base::runtime::LastError());
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        return fd;
    }
    if (base::runtime::LastError() != EINPROGRESS && base::runtime::LastError() != EINTR) {
        const int e = base::runtime::LastError();
        ::close(fd);
        return base::Error::Make<SyscallError>("connect", e);
    }
    for (;;) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
        const int nfds = cancelFd >= 0 ? 2 : 1;
        int r;
        if (deadlineNs != 0) {
            bool expired = false;
            const timespec ts = remaining(deadlineNs, &expired);
            if (expired) {
                ::close(fd);
                return timeoutError();
            }
            r = base::runtime::Poll(fds, nfds, &ts);
        } else {
            r = base::runtime::Poll(fds, nfds, nullptr);
        }
        if (r < 0) {
            if (base::runtime::LastError() == EINTR) {
                continue;
            }
            const int e = base::runtime::LastError();
            ::close(fd);
            return base::Error::Make<SyscallError>("poll", e);
        }
        if (nfds == 2 && (fds[1].revents & POLLIN) != 0) {
            ::close(fd);
            return base::Error::New("operation was canceled");
        }
        if (r == 0) {
            continue;  // the deadline check above ends it
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
            soerr = base::runtime::LastError();
        }
        if (soerr != 0) {
            ::close(fd);
            return base::Error::Make<SyscallError>("connect", soerr);
        }
        return fd;
    }
}

base::Result<TcpConnPtr> dial(const base::Context* ctx, std::string_view address, std::chrono::nanoseconds timeout) {
    const std::string addr(address);
    auto dialError = [&](const std::string& target, base::Error cause) {
        return base::Error::Make<OpError>("dial", "tcp", "", target, std::move(cause));
    };
    auto hp = SplitHostPort(address);
    if (!hp) {
        return dialError("", hp.error());
    }
    const std::int64_t deadlineNs = timeout.count() > 0 ? nowNs() + timeout.count() : 0;
    AddrInfoList list;
    if (auto err = lookup(hp->first, hp->second, 0, &list)) {
        return dialError("", err);
    }
    std::shared_ptr<CancelFd> cancel;
    std::function<bool()> stopWatch;
    if (ctx != nullptr) {
        if (ctx->IsDone()) {
            return dialError(addr, ctx->Err());
        }
        cancel = std::make_shared<CancelFd>();
        stopWatch = ctx->AfterFunc([cancel] { kick(cancel->fd); });
    }
    base::Error last;
    std::string lastTarget = addr;
    for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
        sockaddr_storage ss{};
        std::memcpy(&ss, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof ss));
        lastTarget = sockaddrText(ss);
        auto fd = connectOne(ai, deadlineNs, cancel ? cancel->fd : -1);
        if (fd) {
            if (stopWatch) {
                stopWatch();
            }
            const int one = 1;
            ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto conn = TcpConn::FromFd(*fd);
            if (!conn) {
                return dialError(lastTarget, conn.error());
            }
            return conn;
        }
        last = fd.error();
        if (IsTimeout(last)) {
            break;
        }
        if (ctx != nullptr && ctx->IsDone()) {
            last = ctx->Err();
            break;
        }
    }
    if (stopWatch) {
        stopWatch();
    }
    if (!last) {
        last = base::Error::New("no suitable address found");
    }
    return dialError(lastTarget, last);
}

}  // namespace

base::Result<TcpConnPtr> DialTCP(std::string_view address, std::chrono::nanoseconds timeout) {
    return dial(nullptr, address, timeout);
}

base::Result<TcpConnPtr> DialTCPContext(const base::Context& ctx, std::string_view address,
                                        std::chrono::nanoseconds timeout) {
    return dial(&ctx, address, timeout);
}

TcpListener::TcpListener(const Private&, int fd, int wake, Addr addr) : fd_(fd), wake_(wake), addr_(std::move(addr)) {}

TcpListener::~TcpListener() {
    if (!closed_.load()) {
        ::close(fd_);
        ::close(wake_);
    }
}

base::Result<ConnPtr> TcpListener::Accept() {
    auto c = AcceptTCP();
    if (!c) {
        return c.error();
    }
    return ConnPtr(*c);
}

base::Result<TcpConnPtr> TcpListener::AcceptTCP() {
    std::lock_guard al(acceptMu_);
    auto fail = [&](base::Error cause) {
        return base::Error::Make<OpError>("accept", "tcp", "", addr_.address, std::move(cause));
    };
    for (;;) {
        if (closed_.load()) {
            return fail(ErrClosed);
        }
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return TcpConn::FromFd(fd);
        }
        if (base::runtime::LastError() == EINTR || base::runtime::LastError() == ECONNABORTED) {
            continue;
        }
        if (base::runtime::LastError() != EAGAIN && base::runtime::LastError() != EWOULDBLOCK) {
            return fail(base::Error::Make<SyscallError>("accept", base::runtime::LastError()));
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (base::runtime::Poll(fds, 2, nullptr) < 0 && base::runtime::LastError() != EINTR) {
            return fail(base::Error::Make<SyscallError>("poll", base::runtime::LastError()));
        }
    }
}

base::Error TcpListener::Close() {
    {
        std::lock_guard lock(mu_);
        if (closed_.load()) {
            return base::Error::Make<OpError>("close", "tcp", "", addr_.address, ErrClosed);
        }
        closed_.store(true);
    }
    kick(wake_);
    std::lock_guard al(acceptMu_);
    ::close(fd_);
    ::close(wake_);
    return {};
}

base::Result<TcpListenerPtr> ListenTCP(std::string_view address) {
    auto fail = [&](base::Error cause) {
        return base::Error::Make<OpError>("listen", "tcp", "", std::string(address), std::move(cause));
    };
    auto hp = SplitHostPort(address);
    if (!hp) {
        return fail(hp.error());
    }
    AddrInfoList list;
    const std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
    if (auto err = lookup(host, hp->second, AI_PASSIVE, &list)) {
        return fail(err);
    }
    base::Error last;
    for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = base::Error::Make<SyscallError>("socket", base::runtime::LastError());
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            last = base::Error::Make<SyscallError>("bind", base::runtime::LastError());
            ::close(fd);
            continue;
        }
        if (::listen(fd, SOMAXCONN) != 0) {
            last = base::Error::Make<SyscallError>("listen", base::runtime::LastError());
            ::close(fd);
            continue;
        }
        const int wake = newEventFd();
        if (wake < 0) {
            last = base::Error::Make<SyscallError>("eventfd", base::runtime::LastError());
            ::close(fd);
            continue;
        }
        return std::make_shared<TcpListener>(TcpListener::Private{}, fd, wake, Addr{"tcp", localText(fd)});
    }
    return fail(last ? last : base::Error::New("no suitable address found"));
}

}  // namespace kelvane::net
