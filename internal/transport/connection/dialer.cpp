#include "internal/transport/connection/dialer.h"

#include <algorithm>
#include <utility>

#include "net/hostport.h"

namespace kelvane::connection {

const base::Error& errConnLimitExceeded = base::Error::Lasting("connection limit is exceeded");

timeoutConn::timeoutConn(net::ConnPtr conn, base::Duration readTimeout, base::Duration writeTimeout,
                         std::function<void(timeoutConn*)> onClose)
    : WrappedConn(std::move(conn)),
      readTimeout_(readTimeout),
      writeTimeout_(writeTimeout),
      onClose_(std::move(onClose)) {}

timeoutConn::~timeoutConn() { release(); }

void timeoutConn::release() {
    std::function<void(timeoutConn*)> f;
    {
        std::lock_guard lock(releaseMu_);
        f = std::exchange(onClose_, nullptr);
    }
    if (f) {
        f(this);
    }
}

base::Error timeoutConn::armFor(base::Duration timeout, net::Deadline explicitDeadline,
                                base::Error (net::Conn::*setOne)(net::Deadline)) {
    if (timeout.count() <= 0) {
        return {};
    }
    const net::Deadline rule = net::DeadlineIn(timeout);
    if (explicitDeadline != net::NoDeadline() && explicitDeadline < rule) {
        return (Inner().get()->*setOne)(explicitDeadline);
    }
    return Inner()->SetDeadline(rule);
}

base::Error timeoutConn::armRead() {
    if (waited_.exchange(false)) {
        return {};
    }
    return armFor(readTimeout_, readDeadline_.load(), &net::Conn::SetReadDeadline);
}

net::IoResult timeoutConn::Read(char* buf, std::size_t len) {
    if (base::Error err = armRead()) {
        return {0, err};
    }
    return Inner()->Read(buf, len);
}

net::IoResult timeoutConn::ReadWithin(char* buf, std::size_t len, std::chrono::nanoseconds wait) {
    if (base::Error err = armRead()) {
        return {0, err};
    }
    return Inner()->ReadWithin(buf, len, wait);
}

bool timeoutConn::NotifyReadable(std::function<void()> fn) {
    // A failure to arm comes from a closed connection: the inner one then notifies at once, and the read
    // reports it.
    (void)armFor(readTimeout_, readDeadline_.load(), &net::Conn::SetReadDeadline);
    waited_.store(true);
    if (Inner()->NotifyReadable(std::move(fn))) {
        return true;
    }
    waited_.store(false);
    return false;
}

net::IoResult timeoutConn::Write(const char* buf, std::size_t len) {
    if (base::Error err = armFor(writeTimeout_, writeDeadline_.load(), &net::Conn::SetWriteDeadline)) {
        return {0, err};
    }
    return Inner()->Write(buf, len);
}

base::Error timeoutConn::SetDeadline(net::Deadline t) {
    readDeadline_.store(t);
    writeDeadline_.store(t);
    return Inner()->SetDeadline(t);
}

base::Error timeoutConn::SetReadDeadline(net::Deadline t) {
    readDeadline_.store(t);
    return Inner()->SetReadDeadline(t);
}

base::Error timeoutConn::SetWriteDeadline(net::Deadline t) {
    writeDeadline_.store(t);
    return Inner()->SetWriteDeadline(t);
}

base::Error timeoutConn::Close() {
    release();
    return Inner()->Close();
}

net::ConnPtr WrapWithTimeout(net::ConnPtr conn) { return WrapWithTimeouts(std::move(conn), kIOTimeout, kIOTimeout); }

net::ConnPtr WrapWithTimeouts(net::ConnPtr conn, base::Duration readTimeout, base::Duration writeTimeout) {
    return std::make_shared<timeoutConn>(std::move(conn), readTimeout, writeTimeout);
}

// The two lists per address. Entries are identities only: a connection removes itself when it is closed or
// destroyed, so nothing here keeps a connection alive and the lists never outgrow the open connections.
struct connTracker::State {
    mutable std::mutex lock;
    std::map<std::string, std::vector<const timeoutConn*>> connectionByType;
    std::map<std::string, std::vector<const timeoutConn*>> connectionByTarget;

    static void remove(std::map<std::string, std::vector<const timeoutConn*>>& m, const std::string& address,
                       const timeoutConn* c) {
        auto it = m.find(address);
        if (it == m.end()) {
            return;
        }
        auto& list = it->second;
        list.erase(std::remove(list.begin(), list.end(), c), list.end());
        if (list.empty()) {
            m.erase(it);
        }
    }
    static std::size_t count(const std::map<std::string, std::vector<const timeoutConn*>>& m,
                             const std::string& address) {
        auto it = m.find(address);
        return it == m.end() ? 0 : it->second.size();
    }
};

connTracker::connTracker(int limitByType, int limitByTarget, Settings settings)
    : limitByType_(limitByType),
      limitByTarget_(limitByTarget),
      settings_(std::move(settings)),
      state_(std::make_shared<State>()) {
    if (!settings_.proxy) {
        settings_.proxy = proxy::DefaultProxyDialer();
    }
}

connTracker::~connTracker() = default;

base::Result<net::ConnPtr> connTracker::DialTCP(const std::string& address, proxy::TlsConfigPtr tls) {
    bool refused = false;
    {
        std::lock_guard lock(state_->lock);
        if (limitByTarget_ != -1 && State::count(state_->connectionByTarget, address) >= std::size_t(limitByTarget_)) {
            refused = true;
        }
        if (limitByType_ != -1 && State::count(state_->connectionByType, address) >= std::size_t(limitByType_)) {
            refused = true;
        }
    }
    if (refused) {
        return errConnLimitExceeded;
    }
    base::Url target;
    target.SetScheme(tls ? "https" : "http");
    target.SetHost(address);
    // A web proxy cannot reach this machine's loopback: such targets are always dialled directly, as the
    // operating system's own discovery does (its bypass list still applies to every other host).
    auto hp = net::SplitHostPort(address);
    bool loopback = hp.ok() && net::IsLoopbackHost(hp->first);
    auto conn = loopback ? settings_.proxy->DialDirect(&target, tls) : settings_.proxy->DialTCP(&target, tls);
    if (!conn.ok()) {
        return conn.error();
    }
    std::weak_ptr<State> weak = state_;
    auto wrapped = std::make_shared<timeoutConn>(std::move(*conn), settings_.ioTimeout, settings_.ioTimeout,
                                                 [weak, address](timeoutConn* c) {
                                                     if (auto st = weak.lock()) {
                                                         std::lock_guard lock(st->lock);
                                                         State::remove(st->connectionByTarget, address, c);
                                                         State::remove(st->connectionByType, address, c);
                                                     }
                                                 });
    {
        std::lock_guard lock(state_->lock);
        state_->connectionByTarget[address].push_back(wrapped.get());
        state_->connectionByType[address].push_back(wrapped.get());
    }
    return net::ConnPtr(wrapped);
}

std::size_t connTracker::CountByTarget(const std::string& address) const {
    std::lock_guard lock(state_->lock);
    return State::count(state_->connectionByTarget, address);
}

std::size_t connTracker::CountByType(const std::string& address) const {
    std::lock_guard lock(state_->lock);
    return State::count(state_->connectionByType, address);
}

std::size_t connTracker::Addresses() const {
    std::lock_guard lock(state_->lock);
    return state_->connectionByTarget.size();
}

Option WithProxyDialer(std::shared_ptr<const proxy::ProxyDialer> p) {
    return [p = std::move(p)](Settings& s) { s.proxy = p; };
}

Option WithIOTimeout(base::Duration d) {
    return [d](Settings& s) { s.ioTimeout = d; };
}

std::shared_ptr<connTracker> NewDialer(int limitByType, int limitByTarget, const std::vector<Option>& options) {
    Settings s;
    for (const auto& o : options) {
        o(s);
    }
    return std::make_shared<connTracker>(limitByType, limitByTarget, std::move(s));
}

std::shared_ptr<connTracker> NewUnlimitedDialer(const std::vector<Option>& options) {
    return NewDialer(-1, -1, options);
}

}  // namespace kelvane::connection
