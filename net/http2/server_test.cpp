// The server and the client side over loopback TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/task.h"
#include "base/testing/wait.h"
#include "net/http2/client.h"
#include "net/http2/server.h"
#include "net/http2/testing/frame_peer.h"
#include "net/tcp_conn.h"
#include "net/testing/certs.h"
#include "net/testing/fd_count.h"
#include "net/tls_conn.h"

namespace kelvane::http2 {
namespace {

using namespace std::chrono_literals;

// Position-stamped bytes: every 8-byte word holds a function of its offset, so loss, duplication and
// reordering all show.
std::uint64_t word(std::uint64_t offset) { return (offset / 8 + 1) * 0x9E3779B97F4A7C15ull; }
void fill(char* buf, std::size_t len, std::uint64_t offset) {
    for (std::size_t i = 0; i < len; ++i) {
        std::uint64_t o = offset + i;
        buf[i] = static_cast<char>(word(o) >> ((o % 8) * 8));
    }
}

// Checks a stream of stamped bytes as it arrives.
class Checker {
  public:
    bool Feed(const char* buf, std::size_t len) {
        for (std::size_t i = 0; i < len; ++i, ++offset_) {
            if (buf[i] != static_cast<char>(word(offset_) >> ((offset_ % 8) * 8))) {
                return false;
            }
        }
        return true;
    }
    [[nodiscard]] std::uint64_t Offset() const { return offset_; }

  private:
    std::uint64_t offset_ = 0;
};

template <typename W>
void sendStamped(W& w, std::uint64_t total, bool* ok) {
    std::vector<char> buf(std::size_t{256} * 1024);
    std::uint64_t off = 0;
    while (off < total) {
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - off));
        fill(buf.data(), k, off);
        auto r = w.Write(buf.data(), k);
        if (r.err) {
            *ok = false;
            return;
        }
        off += k;
    }
    *ok = true;
}

std::uint64_t transferSize() {
    if (const char* s = std::getenv("KELVANE_H2_TRANSFER_MIB")) {
        return std::strtoull(s, nullptr, 10) << 20;
    }
    return 1024ull << 20;
}

// Wraps a connection on one side (TLS in the TLS tests).
using Wrap = std::function<base::Result<net::ConnPtr>(net::ConnPtr)>;

class TcpServer {
  public:
    explicit TcpServer(std::function<void(http::ResponseWriter&, http::Request&)> fn,
                       std::vector<ServerOption> opts = {}, const Wrap& serverWrap = nullptr, Wrap clientWrap = nullptr)
        : clientWrap_(std::move(clientWrap)) {
        auto l = net::ListenTCP("127.0.0.1:0");
        if (!l.ok()) {
            ADD_FAILURE() << l.error().Text();
            return;
        }
        listener_ = *l;
        auto handler = std::make_shared<http::HandlerFunc>(std::move(fn));
        opts.push_back(WithErrorLog([](const std::string&) {}));
        base::Go(wg_, [this, handler, opts, serverWrap] {
            for (;;) {
                auto c = listener_->Accept();
                if (!c.ok()) {
                    return;
                }
                base::Go(wg_, [this, conn = *c, handler, opts, serverWrap] {
                    net::ConnPtr served = conn;
                    if (serverWrap) {
                        auto w = serverWrap(conn);
                        if (!w.ok()) {
                            conn->Close();
                            return;
                        }
                        served = *w;
                    }
                    base::Error e = ServeConn(served, handler, opts);
                    std::lock_guard lock(mu_);
                    results_.push_back(e);
                });
            }
        });
    }
    ~TcpServer() {
        if (listener_) {
            listener_->Close();
        }
        wg_.Wait();
    }
    [[nodiscard]] std::string Address() const { return listener_->Address().String(); }

    ClientConnPtr Dial() {
        auto c = net::DialTCP(Address(), 5s);
        if (!c.ok()) {
            ADD_FAILURE() << c.error().Text();
            return nullptr;
        }
        net::ConnPtr conn = *c;
        if (clientWrap_) {
            auto w = clientWrap_(conn);
            if (!w.ok()) {
                ADD_FAILURE() << w.error().Text();
                return nullptr;
            }
            conn = *w;
        }
        return ClientConn::New(conn);
    }

  private:
    Wrap clientWrap_;
    net::ListenerPtr listener_;
    base::WaitGroup wg_;
    std::mutex mu_;
    std::vector<base::Error> results_;
};

ClientRequest req(const std::string& method, const std::string& path, bool endStream = false) {
    ClientRequest r;
    r.method = method;
    r.authority = "test";
    r.path = path;
    r.endStream = endStream;
    return r;
}

void echo(http::ResponseWriter& w, http::Request& r) {
    char buf[65536];
    for (;;) {
        auto res = r.body->Read(buf, sizeof buf);
        if (res.n > 0 && w.Write(buf, res.n).err) {
            return;
        }
        if (res.err) {
            return;
        }
    }
}

void largeTransferEachWay(const Wrap& serverWrap, Wrap clientWrap) {
    const std::uint64_t total = transferSize();
    TcpServer srv(
        [&](http::ResponseWriter& w, http::Request& r) {
            if (r.url.Path() == "/down") {
                bool ok = false;
                sendStamped(w, total, &ok);
                return;
            }
            Checker c;
            char buf[256 * 1024];
            for (;;) {
                auto res = r.body->Read(buf, sizeof buf);
                if (!c.Feed(buf, res.n)) {
                    w.WriteHeader(500);
                    return;
                }
                if (res.err) {
                    break;
                }
            }
            w.GetHeader().Set("X-Received", std::to_string(c.Offset()));
            w.WriteHeader(200);
        },
        {}, serverWrap, std::move(clientWrap));
    auto cc = srv.Dial();
    ASSERT_TRUE(cc);

    // Down.
    auto down = cc->Open(req("GET", "/down", true));
    ASSERT_TRUE(down.ok());
    auto head = (*down)->Response(net::DeadlineIn(10s));
    ASSERT_TRUE(head.ok()) << head.error().Text();
    Checker c;
    std::vector<char> buf(std::size_t{256} * 1024);
    for (;;) {
        auto r = (*down)->Read(buf.data(), buf.size());
        ASSERT_TRUE(c.Feed(buf.data(), r.n)) << "corrupt at " << c.Offset();
        if (r.err) {
            EXPECT_TRUE(net::IsEOF(r.err)) << r.err.Text();
            break;
        }
    }
    EXPECT_EQ(c.Offset(), total);

    // Up.
    auto up = cc->Open(req("POST", "/up"));
    ASSERT_TRUE(up.ok());
    bool ok = false;
    sendStamped(**up, total, &ok);
    ASSERT_TRUE(ok);
    (*up)->CloseWrite();
    auto h = (*up)->Response(net::DeadlineIn(20s));
    ASSERT_TRUE(h.ok()) << h.error().Text();
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->header.Get("X-Received"), std::to_string(total));
    cc->Close();
}

TEST(ServerTcpTest, LargeTransferEachWayOnOneStream) { largeTransferEachWay(nullptr, nullptr); }

TEST(ServerTlsTest, LargeTransferEachWayOverTls) {
    kelvane::testing::TestCA ca;
    auto leaf = ca.IssueLocalServer();
    net::TlsConfig serverCfg;
    serverCfg.certificates.push_back(leaf.AsCertificate());
    net::TlsConfig clientCfg;
    clientCfg.serverName = "localhost";
    clientCfg.rootCAs = ca.Pool();
    clientCfg.nextProtos = {"h2"};
    serverCfg.nextProtos = {"h2"};
    largeTransferEachWay(
        [serverCfg](net::ConnPtr c) -> base::Result<net::ConnPtr> {
            auto t = net::TlsConn::Server(std::move(c), serverCfg);
            if (!t.ok()) {
                return t.error();
            }
            return net::ConnPtr(*t);
        },
        [clientCfg](net::ConnPtr c) -> base::Result<net::ConnPtr> {
            auto t = net::TlsConn::Client(std::move(c), clientCfg);
            if (!t.ok()) {
                return t.error();
            }
            if (base::Error e = (*t)->Handshake(); e) {
                return e;
            }
            return net::ConnPtr(*t);
        });
}

TEST(ServerTcpTest, TwoHundredConcurrentStreams) {
    TcpServer srv(echo);
    auto cc = srv.Dial();
    ASSERT_TRUE(cc);
    constexpr int kStreams = 200;
    constexpr std::size_t kSize = std::size_t{100} * 1024;
    std::atomic<int> good{0};
    base::WaitGroup wg;
    for (int i = 0; i < kStreams; ++i) {
        base::Go(wg, [&, i] {
            auto s = cc->Open(req("POST", "/echo/" + std::to_string(i)));
            if (!s.ok()) {
                return;
            }
            base::Go(wg, [st = *s] {
                bool ok = false;
                sendStamped(*st, kSize, &ok);
                st->CloseWrite();
            });
            Checker c;
            char buf[16384];
            for (;;) {
                auto r = (*s)->Read(buf, sizeof buf);
                if (!c.Feed(buf, r.n)) {
                    return;
                }
                if (r.err) {
                    break;
                }
            }
            if (c.Offset() == kSize) {
                good.fetch_add(1);
            }
        });
    }
    wg.Wait();
    EXPECT_EQ(good.load(), kStreams);
    cc->Close();
}

TEST(ServerTcpTest, HandlerThatNeverReadsDoesNotStallAnother) {
    base::Chan<int> release(1);
    TcpServer srv([&](http::ResponseWriter& w, http::Request& r) {
        if (r.url.Path() == "/hold") {
            release.RecvFor(30s);
            return;
        }
        echo(w, r);
    });
    auto cc = srv.Dial();
    ASSERT_TRUE(cc);
    auto hold = cc->Open(req("POST", "/hold"));
    ASSERT_TRUE(hold.ok());
    base::WaitGroup wg;
    base::Go(wg, [st = *hold] {
        bool ok = false;
        sendStamped(*st, 16 << 20, &ok);  // blocks once the window and buffers are full
    });
    auto s = cc->Open(req("POST", "/echo"));
    ASSERT_TRUE(s.ok());
    constexpr std::size_t kSize = 8 << 20;
    base::Go(wg, [st = *s] {
        bool ok = false;
        sendStamped(*st, kSize, &ok);
        st->CloseWrite();
    });
    Checker c;
    std::vector<char> buf(65536);
    (*s)->SetReadDeadline(net::DeadlineIn(20s));
    for (;;) {
        auto r = (*s)->Read(buf.data(), buf.size());
        ASSERT_TRUE(c.Feed(buf.data(), r.n));
        if (r.err) {
            EXPECT_TRUE(net::IsEOF(r.err)) << r.err.Text();
            break;
        }
    }
    EXPECT_EQ(c.Offset(), kSize);
    release.Send(1);
    (*hold)->Reset(NGHTTP2_CANCEL);
    wg.Wait();
    cc->Close();
}

TEST(ServerTcpTest, PerStreamCloseEndsOnlyThatStream) {
    constexpr std::uint64_t kSize = 4 << 20;
    TcpServer srv([&](http::ResponseWriter& w, http::Request& r) {
        bool victim = r.url.Path() == "/victim";
        std::vector<char> buf(std::size_t{64} * 1024);
        for (std::uint64_t off = 0; off < kSize; off += buf.size()) {
            fill(buf.data(), buf.size(), off);
            if (w.Write(buf.data(), buf.size()).err) {
                EXPECT_TRUE(victim);
                return;
            }
            if (victim && off >= kSize / 4) {
                ASSERT_FALSE(dynamic_cast<ResponseWriter&>(w).Close());
            }
        }
        EXPECT_FALSE(victim);
    });
    auto cc = srv.Dial();
    ASSERT_TRUE(cc);
    std::vector<ClientStreamPtr> streams;
    for (int i = 0; i < 6; ++i) {
        auto s = cc->Open(req("GET", i == 2 ? "/victim" : "/ok", true));
        ASSERT_TRUE(s.ok());
        streams.push_back(*s);
    }
    for (int i = 0; i < 6; ++i) {
        Checker c;
        std::vector<char> buf(65536);
        base::Error end;
        for (;;) {
            auto r = streams[i]->Read(buf.data(), buf.size());
            ASSERT_TRUE(c.Feed(buf.data(), r.n));
            if (r.err) {
                end = r.err;
                break;
            }
        }
        if (i == 2) {
            EXPECT_TRUE(base::Is(end, ErrStreamReset)) << end.Text();
            EXPECT_LT(c.Offset(), kSize);
        } else {
            EXPECT_TRUE(net::IsEOF(end)) << end.Text();
            EXPECT_EQ(c.Offset(), kSize);
        }
    }
    EXPECT_FALSE(cc->Ping(10s));
    cc->Close();
}

// The test broker drops a connection when its tunnel ends while streams of it are still in use.
TEST(ServerTcpTest, StreamOutlivesItsDroppedConnection) {
    TcpServer srv([](http::ResponseWriter&, http::Request& r) { r.ctx.Done().Recv(); });
    auto cc = srv.Dial();
    ASSERT_TRUE(cc);
    auto opened = cc->Open(req("POST", "/silent"));
    ASSERT_TRUE(opened.ok());
    ClientStreamPtr st = std::move(opened).value();
    std::weak_ptr<ClientConn> weak = cc;
    cc->Close();
    cc.reset();

    EXPECT_FALSE(st->Response(net::DeadlineIn(10s)).ok());
    char buf[16];
    EXPECT_TRUE(st->Read(buf, sizeof buf).err);
    EXPECT_TRUE(st->Write("x", 1).err);
    EXPECT_FALSE(st->SetDeadline(net::DeadlineIn(1s)));
    st->Close();
    EXPECT_TRUE(st->Context().IsDone());
    EXPECT_FALSE(weak.expired());

    st.reset();
    // Nothing else keeps the connection: it goes once its reader task has let go.
    for (int i = 0; i < 1000 && !weak.expired(); ++i) {
        base::Chan<base::Unit> tick;
        bool timedOut = false;
        tick.RecvFor(10ms, &timedOut);
    }
    EXPECT_TRUE(weak.expired());
}

TEST(ServerTcpTest, RapidResetGetsGoawayWithBoundedTasks) {
    std::size_t baseline = base::RunningTasks();
    std::atomic<int> current{0}, peak{0};
    std::atomic<std::size_t> peakTasks{0};
    TcpServer srv(
        [&](http::ResponseWriter&, http::Request& r) {
            int n = current.fetch_add(1) + 1;
            int p = peak.load();
            while (n > p && !peak.compare_exchange_weak(p, n)) {
            }
            std::size_t t = base::RunningTasks();
            std::size_t pt = peakTasks.load();
            while (t > pt && !peakTasks.compare_exchange_weak(pt, t)) {
            }
            r.ctx.WaitFor(50ms);  // holds its task a while, like a slow handler
            current.fetch_sub(1);
        },
        {WithMaxRunningStreams(32)});
    auto conn = net::DialTCP(srv.Address(), 5s);
    ASSERT_TRUE(conn.ok());
    testing::FramePeer peer(*conn);
    peer.Preface();
    std::atomic<bool> stop{false};
    base::WaitGroup wg;
    base::Go(wg, [&] {
        // HEADERS and RST_STREAM in batches, as fast as the socket takes them.
        testing::FramePeer writer(*conn);
        std::int32_t id = 1;
        while (!stop.load()) {
            std::string batch;
            for (int i = 0; i < 64; ++i, id += 2) {
                batch += testing::FramePeer::frame(
                    NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                    writer.Encode({{":method", "GET"}, {":scheme", "https"}, {":authority", "t"}, {":path", "/"}}));
                batch += testing::FramePeer::frame(NGHTTP2_RST_STREAM, 0, id, testing::FramePeer::be32(8));
            }
            if (net::WriteAll(**conn, batch).err) {
                return;
            }
        }
    });
    auto ga = peer.Until([](const testing::FramePeer::Frame& f) { return f.type == NGHTTP2_GOAWAY; }, 20s);
    stop.store(true);
    ASSERT_TRUE(ga) << "no GOAWAY";
    // nghttp2's reset limiter ends the connection with INTERNAL_ERROR, past its burst of 1000 resets.
    EXPECT_EQ(ga->u32(4), static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
    EXPECT_GT(ga->u32(0) & 0x7fffffff, 2u * 1000u);
    (*conn)->Close();
    wg.Wait();
    EXPECT_LE(peak.load(), 32);
    EXPECT_LE(peakTasks.load(), baseline + 32 + 8);
    kelvane::testing::WaitUntil([&] { return base::RunningTasks() <= baseline + 2; });
    EXPECT_LE(base::RunningTasks(), baseline + 2);
}

TEST(ServerTcpTest, RequestsOfAReadThatFloodsAreStillServed) {
    // One read brings a request and then more PINGs than nghttp2 will queue answers for: the read fails the
    // connection, but the request it admitted first still gets its handler (else the end would wait for it).
    std::atomic<bool> served{false};
    TcpServer srv([&](http::ResponseWriter&, http::Request&) { served.store(true); });
    auto conn = net::DialTCP(srv.Address(), 5s);
    ASSERT_TRUE(conn.ok());
    testing::FramePeer peer(*conn);
    peer.Preface();
    std::string batch = testing::FramePeer::frame(
        NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
        peer.Encode({{":method", "GET"}, {":scheme", "https"}, {":authority", "t"}, {":path", "/"}}));
    for (int i = 0; i < 5000; ++i) {
        batch += testing::FramePeer::frame(NGHTTP2_PING, 0, 0, std::string(8, '\0'));
    }
    ASSERT_FALSE(net::WriteAll(**conn, batch).err);
    auto ga = peer.Until([](const testing::FramePeer::Frame& f) { return f.type == NGHTTP2_GOAWAY; }, 20s);
    ASSERT_TRUE(ga) << "no GOAWAY";
    EXPECT_EQ(ga->u32(4), static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    kelvane::testing::WaitUntil([&] { return served.load(); });
    EXPECT_TRUE(served.load());
    (*conn)->Close();
}

TEST(ServerTcpTest, ThousandConnectionsLeaveNothingBehind) {
    TcpServer srv([](http::ResponseWriter& w, http::Request&) { w.Write("hi"); });
    auto once = [&] {
        auto cc = srv.Dial();
        if (!cc) {
            return false;
        }
        auto s = cc->Open(req("GET", "/", true));
        if (!s.ok()) {
            return false;
        }
        char buf[16];
        auto r = net::ReadFull(**s, buf, 2);
        cc->Close();
        return r.n == 2;
    };
    ASSERT_TRUE(once());
    auto settle = [] {
        std::size_t last = 0;
        for (int i = 0; i < 500; ++i) {
            std::size_t n = base::RunningTasks();
            if (i > 0 && n == last) {
                return n;
            }
            last = n;
            base::Sleep(10ms);
        }
        return last;
    };
    std::size_t fds = kelvane::testing::OpenFdCount();
    std::size_t tasks = settle();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(once()) << i;
    }
    EXPECT_LE(kelvane::testing::WaitFdCountAtMost(fds, 10s), fds);
    std::size_t after = tasks;
    kelvane::testing::WaitUntil([&] { return (after = base::RunningTasks()) <= tasks; });
    EXPECT_LE(after, tasks);
}

}  // namespace
}  // namespace kelvane::http2
