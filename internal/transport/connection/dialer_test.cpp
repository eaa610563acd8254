#include "internal/transport/connection/dialer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "base/testing/wait.h"
#include "internal/proxy/testing/peers.h"
#include "net/errors.h"
#include "net/hostport.h"
#include "net/testing/certs.h"
#include "net/testing/fd_count.h"
#include "net/testing/leak_check.h"
#include "net/testing/memory_conn.h"
#include "net/tls_conn.h"

namespace kelvane::connection {
namespace {

using namespace std::chrono_literals;
using proxytest::Server;
using testing::LeakCheck;

// Dials without any proxy, whatever the environment of the test run says.
std::shared_ptr<const proxy::ProxyDialer> directProxy() {
    return std::make_shared<const proxy::ProxyDialer>(
        std::vector<proxy::Option>{proxy::WithDiscovery(proxy::NewEnvironmentDiscovery(proxy::Environment{}))});
}

// Keeps accepted connections open until the peer goes away.
void hold(const net::ConnPtr& c) {
    char b[64];
    while (!c->Read(b, sizeof b).err) {
    }
}

TEST(ConnTrackerTest, WithoutLimitsEveryDialSucceeds) {
    LeakCheck leaks;
    Server s(hold);
    auto d = NewUnlimitedDialer({WithProxyDialer(directProxy())});
    std::vector<net::ConnPtr> conns;
    for (int i = 0; i < 8; ++i) {
        auto c = d->DialTCP(s.Address(), nullptr);
        ASSERT_TRUE(c.ok()) << c.error().Text();
        EXPECT_NE(dynamic_cast<timeoutConn*>(c->get()), nullptr);
        conns.push_back(*c);
    }
    EXPECT_EQ(d->CountByTarget(s.Address()), 8u);
    for (auto& c : conns) {
        c->Close();
    }
    // Closed connections leave the lists, so they never outgrow the open ones.
    EXPECT_EQ(d->CountByTarget(s.Address()), 0u);
    EXPECT_EQ(d->Addresses(), 0u);
    s.Stop();
}

// With a web proxy set for every http target, loopback targets are still dialled directly (the proxy cannot
// reach them); other hosts, and the proxy layer's own callers, keep going through the proxy.
TEST(ConnTrackerTest, LoopbackTargetsBypassTheWebProxy) {
    Server target(hold);
    Server refusingProxy([](const net::ConnPtr& c) {
        (void)proxytest::ReadRequestHead(*c);
        (void)net::WriteAll(*c, std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    });
    proxy::Environment env;
    env.httpProxy = "http://" + refusingProxy.Address();
    auto proxied = std::make_shared<const proxy::ProxyDialer>(
        std::vector<proxy::Option>{proxy::WithDiscovery(proxy::NewEnvironmentDiscovery(env))});
    auto d = NewUnlimitedDialer({WithProxyDialer(proxied)});
    const std::string port = target.Address().substr(target.Address().rfind(':') + 1);
    for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
        auto c = d->DialTCP(net::JoinHostPort(host, port), nullptr);
        ASSERT_TRUE(c.ok()) << host << ": " << c.error().Text();
        (void)(*c)->Close();
    }
    // The server counts a connection on its own task, after the dial has returned.
    testing::WaitUntil([&] { return target.Accepted() >= 2; });
    EXPECT_EQ(target.Accepted(), 2);
    EXPECT_EQ(refusingProxy.Accepted(), 0);

    auto other = d->DialTCP("camera.invalid:80", nullptr);
    ASSERT_FALSE(other.ok());
    EXPECT_NE(other.error().Text().find("failed to connect to proxy server. Status 403"), std::string::npos)
        << other.error().Text();
    base::Url loopback = *base::Url::Parse("http://" + target.Address());
    auto viaLayer = proxied->DialTCP(&loopback, nullptr);
    EXPECT_FALSE(viaLayer.ok());
    EXPECT_EQ(refusingProxy.Accepted(), 2);
    EXPECT_EQ(target.Accepted(), 2);
    target.Stop();
    refusingProxy.Stop();
}

TEST(ConnTrackerTest, LimitsRefuseWithoutDialling) {
    LeakCheck leaks;
    Server a(hold);
    Server b(hold);
    struct Case {
        std::string name;
        int byType;
        int byTarget;
    };
    for (const auto& c : {Case{"per target", -1, 2}, Case{"per type", 2, -1}, Case{"both", 2, 3}}) {
        auto d = NewDialer(c.byType, c.byTarget, {WithProxyDialer(directProxy())});
        int acceptedBefore = a.Accepted();
        auto c1 = d->DialTCP(a.Address(), nullptr);
        auto c2 = d->DialTCP(a.Address(), nullptr);
        ASSERT_TRUE(c1.ok() && c2.ok()) << c.name;
        // The server's accepts open descriptors too: let them land before counting.
        testing::WaitUntil([&] { return a.Accepted() >= acceptedBefore + 2; });
        ASSERT_EQ(a.Accepted(), acceptedBefore + 2) << c.name;
        std::size_t fds = testing::OpenFdCount();
        auto c3 = d->DialTCP(a.Address(), nullptr);
        ASSERT_FALSE(c3.ok()) << c.name;
        EXPECT_EQ(c3.error().Text(), "connection limit is exceeded") << c.name;
        EXPECT_TRUE(base::Is(c3.error(), errConnLimitExceeded)) << c.name;
        EXPECT_EQ(testing::OpenFdCount(), fds) << c.name << ": a socket was opened";
        EXPECT_EQ(a.Accepted(), acceptedBefore + 2) << c.name;
        // Another address has its own lists.
        auto other = d->DialTCP(b.Address(), nullptr);
        ASSERT_TRUE(other.ok()) << c.name;
        // A closed connection frees its place; one dropped without Close as well.
        (*c1)->Close();
        auto c4 = d->DialTCP(a.Address(), nullptr);
        ASSERT_TRUE(c4.ok()) << c.name;
        c2 = base::Error::New("dropped");
        auto c5 = d->DialTCP(a.Address(), nullptr);
        ASSERT_TRUE(c5.ok()) << c.name << ": " << c5.error().Text();
        (*c4)->Close();
        (*c5)->Close();
        (*other)->Close();
        // The next case counts from here: wait until this case's four accepts have landed.
        testing::WaitUntil([&] { return a.Accepted() >= acceptedBefore + 4; });
        ASSERT_EQ(a.Accepted(), acceptedBefore + 4) << c.name;
    }
    a.Stop();
    b.Stop();
}

TEST(ConnTrackerTest, TlsDialAndDialErrors) {
    LeakCheck leaks;
    testing::TestCA ca;
    testing::Issued leaf = ca.IssueLocalServer();
    net::TlsConfig serverConfig;
    serverConfig.certificates = {leaf.AsCertificate()};
    Server s([&](const net::ConnPtr& c) { proxytest::TlsEcho(c, serverConfig); });
    auto d = NewUnlimitedDialer({WithProxyDialer(directProxy())});

    auto insecure = std::make_shared<net::TlsConfig>();
    insecure->insecureSkipVerify = true;  // as the handlers dial targets with their own certificates
    auto c = d->DialTCP(s.Address(), insecure);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto* tc = dynamic_cast<timeoutConn*>(c->get());
    ASSERT_NE(tc, nullptr);
    EXPECT_NE(dynamic_cast<net::TlsConn*>(tc->Inner().get()), nullptr);
    ASSERT_FALSE(net::WriteAll(**c, std::string("tls\n")).err);
    char buf[4];
    ASSERT_FALSE(net::ReadFull(**c, buf, 4).err);
    EXPECT_EQ(std::string(buf, 4), "tls\n");
    (*c)->Close();

    auto refused = d->DialTCP("127.0.0.1:" + std::to_string(proxytest::FreePort()), nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos) << refused.error().Text();
    EXPECT_EQ(d->Addresses(), 0u);  // a failed dial is not booked
    s.Stop();
}

TEST(TimeoutConnTest, SilentTargetFailsAtTheTimeOut) {
    LeakCheck leaks;
    Server s(hold);
    auto d = NewUnlimitedDialer({WithProxyDialer(directProxy()), WithIOTimeout(100ms)});
    auto c = d->DialTCP(s.Address(), nullptr);
    ASSERT_TRUE(c.ok());
    char b[8];
    auto r = (*c)->Read(b, sizeof b);
    EXPECT_TRUE(net::IsTimeout(r.err)) << r.err.Text();
    (*c)->Close();
    s.Stop();
}

// Waits for readiness notifications until a read that follows one does not find "nothing yet".
net::IoResult readAfterReadiness(net::Conn& c) {
    char b[8];
    for (int i = 0; i < 100; ++i) {
        base::Chan<int> ready(1);
        if (!c.NotifyReadable([ready]() mutable { ready.TrySend(1); })) {
            return {0, base::Error::New("cannot notify")};
        }
        if (!ready.RecvFor(10s)) {
            return {0, base::Error::New("no notification")};
        }
        net::IoResult r = c.ReadWithin(b, sizeof b, 0ns);
        if (!base::Is(r.err, net::ErrWouldBlock)) {
            return r;
        }
    }
    return {0, base::Error::New("notified, but never readable")};
}

// A readiness wait counts as the read: with nothing moving it ends at the time-out, and traffic the other way
// keeps it alive as it keeps a blocking read alive.
TEST(TimeoutConnTest, ReadinessWaitKeepsTheTimeOutRule) {
    Server s(hold);
    auto d = NewUnlimitedDialer({WithProxyDialer(directProxy()), WithIOTimeout(300ms)});
    auto silent = d->DialTCP(s.Address(), nullptr);
    ASSERT_TRUE(silent.ok());
    auto r = readAfterReadiness(**silent);
    EXPECT_TRUE(net::IsTimeout(r.err)) << r.err.Text();
    (*silent)->Close();

    auto busy = d->DialTCP(s.Address(), nullptr);
    ASSERT_TRUE(busy.ok());
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> stoppedAt{0};
    std::thread writer([&, c = *busy] {
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < until && !stop) {
            if (c->Write("x", 1).err) {
                break;
            }
            base::Sleep(20ms);
        }
        stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    r = readAfterReadiness(**busy);
    const auto endedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    stop = true;
    writer.join();
    EXPECT_TRUE(net::IsTimeout(r.err)) << r.err.Text();
    EXPECT_GE(endedAt, stoppedAt.load());  // not before the other direction fell silent
    (*busy)->Close();
    s.Stop();
}

TEST(TimeoutConnTest, EveryOperationMovesTheDeadline) {
    auto [inner, peer] = net::NewMemoryConnPair();
    auto c = WrapWithTimeouts(inner, 1s, 1s);
    // Traffic in one direction keeps the other direction's read alive: each write pushes the deadline on.
    std::atomic<bool> stop{false};
    std::thread writer([&, c = c, peer = peer] {
        char x = 'x';
        while (!stop) {
            if (c->Write(&x, 1).err) {
                return;
            }
            char y;
            peer->Read(&y, 1);
            base::Sleep(10ms);
        }
    });
    std::thread late([&, peer = peer] {
        base::Sleep(1500ms);
        net::WriteAll(*peer, std::string("z"));
    });
    char b;
    auto r = c->Read(&b, 1);  // waits longer than the time-out in total, yet does not time out
    EXPECT_FALSE(r.err) << r.err.Text();
    stop = true;
    writer.join();
    late.join();
    // Silence in both directions: the read fails.
    r = c->Read(&b, 1);
    EXPECT_TRUE(net::IsTimeout(r.err)) << r.err.Text();
    c->Close();
    peer->Close();
}

// An explicit deadline earlier than now + the time-out decides that operation; a later one leaves the rule in
// force. Each case either times out (the earlier of the two applies) or would block for an hour.
TEST(TimeoutConnTest, TheEarlierOfTheExplicitDeadlineAndTheRuleApplies) {
    struct Case {
        const char* name;
        base::Duration timeout;
        std::optional<base::Duration> explicitIn;  // from now; none: no explicit deadline
        bool readSide;                             // else SetDeadline for both directions
    };
    const Case cases[] = {
        {"explicit read deadline before a long rule", 1h, 50ms, true},
        {"explicit combined deadline before a long rule", 1h, 50ms, false},
        {"far explicit deadline under a short rule", 50ms, 8760h, false},
        {"no explicit deadline", 50ms, std::nullopt, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto [inner, peer] = net::NewMemoryConnPair();
        auto c = WrapWithTimeouts(inner, tc.timeout, tc.timeout);
        if (tc.explicitIn) {
            auto d = net::DeadlineIn(*tc.explicitIn);
            ASSERT_FALSE(tc.readSide ? c->SetReadDeadline(d) : c->SetDeadline(d));
        }
        char b;
        auto read = std::async(std::launch::async, [c = c, &b] { return c->Read(&b, 1); });
        ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "the read ignored the earlier deadline";
        auto r = read.get();
        EXPECT_TRUE(net::IsTimeout(r.err)) << r.err.Text();
        c->Close();
        peer->Close();
    }
}

// A connection whose deadline cannot be set.
class NoDeadlineConn : public net::Conn {
  public:
    net::IoResult Read(char*, std::size_t) override {
        ++ops;
        return {1, {}};
    }
    net::IoResult Write(const char*, std::size_t len) override {
        ++ops;
        return {len, {}};
    }
    base::Error Close() override { return {}; }
    base::Error SetDeadline(net::Deadline) override { return base::Error::New("deadline not supported"); }
    base::Error SetReadDeadline(net::Deadline) override { return {}; }
    base::Error SetWriteDeadline(net::Deadline) override { return {}; }
    [[nodiscard]] net::Addr LocalAddr() const override { return {}; }
    [[nodiscard]] net::Addr RemoteAddr() const override { return {}; }
    int ops = 0;
};

TEST(TimeoutConnTest, DeadlineFailureFailsTheOperation) {
    auto inner = std::make_shared<NoDeadlineConn>();
    auto c = WrapWithTimeout(inner);
    char b[4];
    auto r = c->Read(b, sizeof b);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.Text(), "deadline not supported");
    auto w = c->Write(b, sizeof b);
    EXPECT_EQ(w.n, 0u);
    EXPECT_EQ(w.err.Text(), "deadline not supported");
    EXPECT_EQ(inner->ops, 0);
    // Without time-outs the deadline is left alone.
    auto plain = WrapWithTimeouts(inner, base::Duration(0), base::Duration(0));
    EXPECT_FALSE(plain->Read(b, sizeof b).err);
    EXPECT_FALSE(plain->Write(b, sizeof b).err);
    EXPECT_EQ(inner->ops, 2);
}

}  // namespace
}  // namespace kelvane::connection
