// Requests through the real HTTP/2 server, the router and the handlers to real local targets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "base/sprintf.h"
#include "base/testing/wait.h"
#include "internal/transport/router/handler/testing/log_capture.h"
#include "net/errors.h"
#include "net/http1/client.h"
#include "net/http2/testing/frame_peer.h"
#include "tests/handlers/harness.h"
#include "tests/peers/peers.h"

namespace kelvane::handlers_test {
namespace {

using namespace std::chrono_literals;
using handler::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;

base::Url url(const std::string& s) { return *base::Url::Parse(s); }

class NginxTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto n = Nginx::Start();
        ASSERT_TRUE(n.ok()) << n.error().Text();
        nginx_ = std::move(*n).release();
    }
    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
    }
    static Nginx* nginx_;
};
Nginx* NginxTest::nginx_ = nullptr;

TEST_F(NginxTest, ForwardsPagesWithTheCredentialRules) {
    LogCapture logs;
    Tunnel t({{"kxm", url("http://" + nginx_->Address())}}, {router::WithHTTPDump(true)});

    auto page = t.Do("GET", "/kxm/index.html");
    ASSERT_FALSE(page.err) << page.err.Text();
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>recorder</html>\n");

    http::Header h;
    h.Add("authorization", "Bearer tunnel-token-AAA");
    h.Add("x-authorization", "Basic dGFyZ2V0OnNlY3JldC1CQkI=");
    h.Add("user-agent", "cloud-browser/9");
    auto noCookie = t.Do("GET", "/kxm/headers", h);
    EXPECT_EQ(noCookie.body, "auth=[Basic dGFyZ2V0OnNlY3JldC1CQkI=] cookie=[] ua=[" + std::string(http1::kUserAgent) +
                                 "] host=[" + nginx_->Address() + "]");

    h.Add("cookie", "session=cookie-CCC");
    auto withCookie = t.Do("GET", "/kxm/headers", h);
    EXPECT_EQ(withCookie.body, "auth=[] cookie=[session=cookie-CCC] ua=[" + std::string(http1::kUserAgent) +
                                   "] host=[" + nginx_->Address() + "]");

    EXPECT_TRUE(logs.Has("Authorization: Bearer ***"));
    EXPECT_TRUE(logs.Has("X-Authorization: Basic ***"));
    EXPECT_TRUE(logs.Has("Cookie: ***"));
    std::string all = logs.All();
    for (const char* secret : {"tunnel-token-AAA", "dGFyZ2V0OnNlY3JldC1CQkI=", "cookie-CCC"}) {
        EXPECT_THAT(all, Not(HasSubstr(secret)));
    }

    auto unknown = t.Do("GET", "/nope/index.html");
    EXPECT_EQ(unknown.status, 501);
    EXPECT_THAT(unknown.body, HasSubstr("\"detail\":\"Request processing failed\""));
}

TEST_F(NginxTest, StreamsTheBigFileAndSurvivesAClientThatLeaves) {
    LogCapture logs;
    Tunnel t({{"kxm", url("http://" + nginx_->Address())}});
    auto big = t.Do("GET", "/kxm/big.bin");
    ASSERT_EQ(big.status, 200);
    ASSERT_EQ(big.body.size(), Nginx::kBigSize);
    EXPECT_EQ(Sha256Hex(big.body), nginx_->BigSha256());
    EXPECT_TRUE(logs.Has("Written 52428800 bytes (content-length: 52428800) to upstream of request http://"));

    // The client resets the stream in the middle of the answer: the copy fails, the connection is not reused.
    auto st = t.Get("/kxm/slow/data.bin");
    ASSERT_TRUE(st.ok()) << st.error().Text();
    char buf[1024];
    ASSERT_FALSE(st->first->Read(buf, sizeof buf).err);
    (void)st->first->Reset(8);
    EXPECT_TRUE(logs.WaitFor("Writing body to upstream error: ", 20s));

    auto closing = t.Do("GET", "/kxm/close");
    EXPECT_EQ(closing.status, 502);
    EXPECT_THAT(closing.body, HasSubstr("\"detail\":\"Request to KXM on the ZAVEK IP failed\""));
    EXPECT_EQ(logs.Count("Expected error for request http://" + nginx_->Address() + "/close"), 3);
}

TEST_F(NginxTest, TlsTargetsAreReachedWithoutVerification) {
    Tunnel t({{"kxm", url("https://" + nginx_->TLSAddress())}});
    auto page = t.Do("GET", "/kxm/index.html");
    ASSERT_FALSE(page.err) << page.err.Text();
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>recorder</html>\n");

    // The CONNECT handler dials over TLS too. nginx answers the upgrade of a file with 200, which opened no
    // tunnel: the client gets a 502 problem, not a 2xx that would open one on its side.
    auto c = t.Connect("/kxm/index.html", "websocket");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_EQ(c->second.status, 502);
    std::string problem = ReadAll(*c->first);
    EXPECT_THAT(problem, HasSubstr("\"detail\":\"Connect request failed\""));
    EXPECT_THAT(problem, HasSubstr("unexpected HTTP status 200 from target"));
}

TEST_F(NginxTest, PathsThatResolveElsewhereAreRefused) {
    Tunnel t({{"kxm", url("http://" + nginx_->Address())}});
    ASSERT_EQ(t.Do("GET", "/kxm/index.html").status, 200);
    // Each of these names another path once the target resolves it: a rule for /nope/* would let the
    // recorder's page through.
    for (const char* path : {"/kxm/nope/../index.html", "/kxm/nope/%2e%2e/index.html", "/kxm/nope%2f..%2findex.html",
                             "/kxm/nope%5C%2E%2E%5Cindex.html", "/kxm/./index.html"}) {
        auto a = t.Do("GET", path);
        EXPECT_EQ(a.status, 400) << path;
        EXPECT_THAT(a.body, Not(HasSubstr("recorder"))) << path;
    }
}

TEST(Forwarding, NothingThatWouldChangeTheRequestReachesTheTarget) {
    auto target = peers::ScriptedHttp::Start([](const peers::SeenRequest&) {
        return peers::Action{peers::Action::Answer, peers::OkResponse("ok")};
    });
    ASSERT_TRUE(target.ok());
    Tunnel t({{"kxm", url("http://" + (*target)->Address())}});

    struct Case {
        std::string method, path;
        http::Header header;
    };
    http::Header controls;
    controls.Add("x-a",
                 "a\x0b"
                 "b\x7f"
                 "c\x01"
                 "d");
    const Case refused[] = {
        {"GET", "/kxm/x?q=a%20b HTTP/1.0", {}},
        {"GET", "/kxm/x?q=a\x01", {}},
        {"GET /admin", "/kxm/x", {}},
        {"GET", "/kxm/x", controls},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(t.Do(c.method, c.path, c.header).status, 400) << c.method << " " << c.path;
    }
    EXPECT_TRUE((*target)->Seen().empty());

    // An ordinary request that asks for an upgrade reaches the target as an ordinary request: a 101 could not
    // travel back on an HTTP/2 stream.
    struct Upgrade {
        std::string connection, want;  // "Connection" sent; the line the target sees ("" for none)
    };
    const Upgrade upgrades[] = {
        {"upgrade", "Connection: keep-alive\r\n"},
        {"keep-alive, Upgrade", "Connection: keep-alive\r\n"},
        {"close,upgrade", "Connection: close\r\n"},
    };
    for (std::size_t i = 0; i < std::size(upgrades); ++i) {
        http::Header h;
        h.Add("connection", upgrades[i].connection);
        h.Add("upgrade", "websocket");
        ASSERT_EQ(t.Do("GET", "/kxm/plain", h).status, 200);
        auto seen = (*target)->Seen();
        ASSERT_EQ(seen.size(), i + 1);
        EXPECT_THAT(seen.back().head, Not(HasSubstr("pgrade"))) << upgrades[i].connection;
        EXPECT_THAT(seen.back().head, HasSubstr("\r\n" + upgrades[i].want)) << upgrades[i].connection;
    }
}

TEST(Forwarding, RetriesOnADeadPooledConnection) {
    auto target = peers::ScriptedHttp::Start([](const peers::SeenRequest& r) -> peers::Action {
        if (r.indexOnConnection == 0) {
            return {peers::Action::Answer, peers::OkResponse("fresh", "Connection: keep-alive\r\nX-Target: 1\r\n")};
        }
        return {peers::Action::Close, ""};
    });
    ASSERT_TRUE(target.ok());
    LogCapture logs;
    Tunnel t({{"kxm", url("http://" + (*target)->Address())}});

    http::Header twice;
    twice.Add("accept-language", "de");
    twice.Add("accept-language", "en");
    auto warm = t.Do("GET", "/kxm/a?x=1", twice);
    ASSERT_EQ(warm.status, 200);
    EXPECT_EQ(warm.header.Get("X-Target"), "1");

    // The pooled connection is dead on the second request: one retry on a fresh one.
    logs.Clear();
    auto retried = t.Do("GET", "/kxm/b");
    EXPECT_EQ(retried.status, 200);
    EXPECT_EQ(retried.body, "fresh");
    EXPECT_EQ(logs.Count("Expected error for request http://"), 1);
    EXPECT_EQ(logs.Count("Send request http://" + (*target)->Address() + "/b (attempt: 1"), 1);

    // A small body is held and sent again.
    std::string body(std::size_t{100} * 1024, 'p');
    auto post = t.Do("POST", "/kxm/upload", {}, body);
    EXPECT_EQ(post.status, 200);

    auto seen = (*target)->Seen();
    ASSERT_GE(seen.size(), 5U);
    EXPECT_THAT(seen[0].head, ::testing::StartsWith("GET /a?x=1 HTTP/1.1\r\n"));
    EXPECT_THAT(seen[0].head, HasSubstr("Accept-Language: de\r\nAccept-Language: en\r\n"));
    EXPECT_THAT(seen[0].head, HasSubstr("Connection: keep-alive\r\n"));
    EXPECT_THAT(seen[0].head, HasSubstr(std::string("User-Agent: ") + http1::kUserAgent + "\r\n"));
    int fullBodies = 0;
    for (const auto& s : seen) {
        fullBodies += s.body == body ? 1 : 0;
    }
    EXPECT_EQ(fullBodies, 2);  // the attempt on the dead connection and the retry
}

TEST(Forwarding, FailureRows) {
    {
        // A large body cannot be sent twice.
        auto target = peers::ScriptedHttp::Start([](const peers::SeenRequest& r) -> peers::Action {
            if (r.indexOnConnection == 0) {
                return {peers::Action::Answer, peers::OkResponse("ok")};
            }
            return {peers::Action::Close, ""};
        });
        ASSERT_TRUE(target.ok());
        LogCapture logs;
        Tunnel t({{"kxm", url("http://" + (*target)->Address())}});
        ASSERT_EQ(t.Do("GET", "/kxm/warm").status, 200);
        http::Header length;
        length.Add("content-length", std::to_string(5 << 20));
        auto big = t.Do("POST", "/kxm/upload", length, std::string(5 << 20, 'b'));
        EXPECT_EQ(big.status, 502);
        EXPECT_THAT(big.body, HasSubstr("\"detail\":\"Request to KXM on the ZAVEK IP failed\""));
        EXPECT_TRUE(logs.Has("content-length: 5242880, err: "));
        EXPECT_TRUE(logs.Has(". Expect client retry"));
    }
    {
        // A target that never answers: 504 after the first attempt.
        auto target = peers::ScriptedHttp::Start([](const peers::SeenRequest&) {
            return peers::Action{peers::Action::Silent, ""};
        });
        ASSERT_TRUE(target.ok());
        LogCapture logs;
        Tunnel t({{"kxm", url("http://" + (*target)->Address())}}, {router::WithExchangeTimeout(200ms)});
        auto slow = t.Do("GET", "/kxm/wait");
        EXPECT_EQ(slow.status, 504);
        EXPECT_THAT(slow.body, HasSubstr("\"title\":\"Gateway Timeout\""));
        EXPECT_EQ(logs.Count("Unexpected error for request http://"), 1);
        EXPECT_TRUE(logs.Has("Request to KXM on the ZAVEK IP failed"));
    }
    {
        // Five requests hold every pooled connection; the sixth finds none free within the pool wait.
        auto target = peers::ScriptedHttp::Start([](const peers::SeenRequest&) {
            return peers::Action{peers::Action::Silent, ""};
        });
        ASSERT_TRUE(target.ok());
        LogCapture logs;
        Tunnel t({{"kxm", url("http://" + (*target)->Address())}},
                 {router::WithExchangeTimeout(3s), router::WithPoolWait(50ms)});
        base::WaitGroup wg;
        std::atomic<int> timedOut{0};
        for (int i = 0; i < 5; ++i) {
            base::Go(wg, [&] { timedOut += t.Do("GET", "/kxm/hold").status == 504 ? 1 : 0; });
        }
        kelvane::testing::WaitUntil([&] { return (*target)->Seen().size() >= 5; });
        ASSERT_EQ((*target)->Seen().size(), 5U);
        auto sixth = t.Do("GET", "/kxm/sixth");
        EXPECT_EQ(sixth.status, 502);
        EXPECT_THAT(sixth.body, HasSubstr("no free connection to "));
        wg.Wait();
        EXPECT_EQ(timedOut.load(), 5);
    }
    {
        // Nothing listens: 502, no retry.
        LogCapture logs;
        Tunnel t({{"kxm", url("http://127.0.0.1:" + std::to_string(FreePort()))}});
        auto refused = t.Do("GET", "/kxm/x");
        EXPECT_EQ(refused.status, 502);
        EXPECT_THAT(refused.body, HasSubstr("connection refused"));
        EXPECT_EQ(logs.Count("Unexpected error for request"), 1);
    }
}

// Requests that find the only pooled connection busy wait for it without a task of their own, and are all
// served once it frees. Streams reset meanwhile leave the queue at once: nothing is sent for them and the one
// connection stays the only one. A wait that runs out gets the pool-wait answer.
TEST(Forwarding, RequestsWaitingForAPooledConnectionHoldNoTask) {
    base::Chan<base::Unit> holding(1), freeHold(1);
    // Answers each request with its path; "/hold" only once freeHold says so.
    auto target = peers::ScriptedHttp::Start([&](const peers::SeenRequest& r) {
        std::string path = r.head.substr(4, r.head.find(' ', 4) - 4);
        if (path == "/hold") {
            holding.Send({});
            freeHold.RecvFor(30s);
        }
        return peers::Action{peers::Action::Answer, peers::OkResponse(path)};
    });
    ASSERT_TRUE(target.ok());
    auto holdOn = [&](Tunnel& t, Tunnel::Answer& held, base::WaitGroup& wg) {
        base::Go(wg, [&] { held = t.Do("GET", "/kxm/hold"); });
        return holding.RecvFor(10s).has_value();
    };
    {
        LogCapture logs;  // the dump of each request's head tells that it reached its handler
        Tunnel t({{"kxm", url("http://" + (*target)->Address())}},
                 {router::WithMaxConnections(1), router::WithPoolWait(20s), router::WithHTTPDump(true)});
        base::WaitGroup wg;
        Tunnel::Answer held;
        ASSERT_TRUE(holdOn(t, held, wg));
        const auto tasks = static_cast<std::int64_t>(base::RunningTasks());
        constexpr int kStreams = 40;
        std::vector<http2::ClientStreamPtr> streams;
        for (int i = 0; i < kStreams; ++i) {
            http2::ClientRequest req;
            req.authority = "cloud.example:443";
            req.path = "/kxm/" + std::to_string(i);
            req.endStream = true;
            auto st = t.Client().Open(req);
            ASSERT_TRUE(st.ok()) << st.error().Text();
            streams.push_back(*st);
        }
        // Every request has reached its handler, and no task waits with any of them.
        ASSERT_TRUE(kelvane::testing::WaitUntil([&] { return logs.Count("Router request: ") >= kStreams + 1; }));
        EXPECT_TRUE(kelvane::testing::WaitUntil([&] {
            return static_cast<std::int64_t>(base::RunningTasks()) < tasks + kStreams / 4;
        })) << static_cast<std::int64_t>(base::RunningTasks()) - tasks
            << " more tasks with " << kStreams << " requests waiting";

        std::set<std::string> gone;
        for (int i = 0; i < kStreams; i += 4) {
            ASSERT_FALSE(streams[i]->Reset(NGHTTP2_CANCEL));
            gone.insert("/" + std::to_string(i));
        }
        // Answered once the server has read the resets (its frames are handled in order).
        ASSERT_FALSE(t.Client().Ping(10s));
        freeHold.Send({});
        wg.Wait();
        EXPECT_EQ(held.status, 200);
        for (int i = 0; i < kStreams; ++i) {
            const std::string path = "/" + std::to_string(i);
            if (gone.count(path) != 0) {
                continue;
            }
            auto res = streams[i]->Response(net::DeadlineIn(30s));
            ASSERT_TRUE(res.ok()) << path << ": " << res.error().Text();
            EXPECT_EQ(res->status, 200);
            EXPECT_EQ(ReadAll(*streams[i]), path);
        }
        auto seen = (*target)->Seen();
        EXPECT_EQ(seen.size(), 1 + kStreams - gone.size());
        for (const auto& r : seen) {
            EXPECT_EQ(r.connection, 0);
            EXPECT_EQ(gone.count(r.head.substr(4, r.head.find(' ', 4) - 4)), 0U) << r.head;
        }
    }
    {
        LogCapture logs;
        Tunnel t({{"kxm", url("http://" + (*target)->Address())}},
                 {router::WithMaxConnections(1), router::WithPoolWait(50ms)});
        base::WaitGroup wg;
        Tunnel::Answer held;
        ASSERT_TRUE(holdOn(t, held, wg));
        auto late = t.Do("GET", "/kxm/late");
        EXPECT_EQ(late.status, 502);
        EXPECT_THAT(late.body, HasSubstr("\"detail\":\"Request to KXM on the ZAVEK IP failed\""));
        EXPECT_THAT(late.body, HasSubstr("no free connection to " + (*target)->Address() + " within 50ms"));
        EXPECT_EQ(logs.Count("Unexpected error for request http://" + (*target)->Address() + "/late: http1: no free"),
                  1);
        freeHold.Send({});
        wg.Wait();
        EXPECT_EQ(held.status, 200);
    }
}

// An answer body that ends short must look short to the client: the stream is reset, not ended. The whole
// rows are the control: their end stays clean.
TEST(Forwarding, AnswerThatEndsShortResetsTheStream) {
    const std::string part(std::size_t{8} * 1024, 'c');  // past what the writer holds back, so the head goes out first
    const std::string chunk = base::Sprintf("%x\r\n", part.size()).append(part).append("\r\n");
    struct Case {
        const char* name;
        std::string answer;
        bool thenSilent;  // else the target closes after the answer
        bool whole;
    };
    const Case cases[] = {
        {"chunked without the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk, false,
         false},
        {"fewer bytes than the content-length",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * part.size()) + "\r\n\r\n" + part, false, false},
        {"read error (the target falls silent)",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * part.size()) + "\r\n\r\n" + part, true, false},
        {"whole chunked answer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + "0\r\n\r\n", false,
         true},
        {"whole answer of declared length",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n" + part, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = peers::LoopbackServer::Start([&](const net::ConnPtr& conn, int) {
            (void)peers::ReadHead(*conn);
            (void)net::WriteAll(*conn, c.answer);
            if (c.thenSilent) {
                (void)ReadAll(*conn);
            }
        });
        ASSERT_TRUE(target.ok());
        LogCapture logs;
        Tunnel t({{"kxm", url("http://" + (*target)->Address())}}, {},
                 connection::NewUnlimitedDialer({connection::WithIOTimeout(300ms)}));
        auto a = t.Do("GET", "/kxm/file");
        if (c.whole) {
            ASSERT_FALSE(a.err) << a.err.Text();
            EXPECT_EQ(a.status, 200);
            EXPECT_FALSE(a.bodyErr) << a.bodyErr.Text();
            EXPECT_EQ(a.body, part);
        } else {
            // Mostly the head and the first piece arrive before the reset; the reset may also overtake them.
            // Either way the answer never ends in order.
            const base::Error end = a.err ? a.err : a.bodyErr;
            EXPECT_TRUE(base::Is(end, http2::ErrStreamReset)) << end.Text();
            if (!a.err) {
                EXPECT_EQ(a.status, 200);
            }
            EXPECT_LE(a.body.size(), part.size());
            EXPECT_TRUE(logs.WaitFor("Writing body to upstream error: "));
        }
    }
}

// A client that takes nothing of a large answer holds the target's only pooled connection until the
// silence time-out; then its stream is reset, the connection closed, and another client's request is served.
// Two such clients: one whose stream window stays spent (it never reads the stream), one that grants every
// window but stops reading its socket.
TEST_F(NginxTest, ClientThatTakesNothingFreesThePoolAfterTheSilence) {
    for (bool socketStalls : {false, true}) {
        SCOPED_TRACE(socketStalls ? "socket never read" : "stream window spent");
        LogCapture logs;
        Tunnel t({{"kxm", url("http://" + nginx_->Address())}},
                 {router::WithMaxConnections(1), router::WithPoolWait(20s), router::WithSilenceTimeout(300ms)});
        http2::ClientStreamPtr slow;
        Tunnel::RawConnection raw;
        std::unique_ptr<http2::testing::FramePeer> peer;
        if (socketStalls) {
            raw = t.Raw();
            peer = std::make_unique<http2::testing::FramePeer>(raw.conn);
            peer->Preface({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff}});
            ASSERT_TRUE(peer->UntilType(NGHTTP2_SETTINGS));
            peer->SettingsAck();
            peer->WindowUpdate(0, 0x7fffffff - 65535);
            peer->Get(1, "/kxm/big.bin");
            ASSERT_TRUE(peer->UntilType(NGHTTP2_HEADERS, 1));
        } else {
            auto st = t.Get("/kxm/big.bin");
            ASSERT_TRUE(st.ok()) << st.error().Text();
            ASSERT_EQ(st->second.status, 200);
            slow = st->first;
        }
        // The slow client takes nothing more while another request needs the only connection.
        auto next = t.Do("GET", "/kxm/index.html");
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.body, "<html>recorder</html>\n");
        EXPECT_TRUE(logs.WaitFor("Writing body to upstream error: "));

        if (socketStalls) {
            auto reset = peer->Until(
                [](const http2::testing::FramePeer::Frame& f) { return f.id == 1 && f.type != NGHTTP2_DATA; }, 20s);
            ASSERT_TRUE(reset);
            EXPECT_EQ(reset->type, NGHTTP2_RST_STREAM);
        } else {
            base::Error bodyErr;
            std::string got = ReadAll(*slow, &bodyErr);
            EXPECT_LT(got.size(), Nginx::kBigSize);
            EXPECT_TRUE(base::Is(bodyErr, http2::ErrStreamReset)) << bodyErr.Text();
        }
    }
}

// Streams reset in the same write as their request head are cancelled before their handlers run: nothing
// reaches the target for them (no request forwarded, no connection dialled). The request that stays is served.
TEST(Forwarding, StreamsResetWithTheirHeadSendNothing) {
    using Fields = http2::testing::FramePeer::Fields;
    std::atomic<int> resetSeen{0};
    std::atomic<int> keptSeen{0};
    // Counts forwarded requests by path, and connections that carry no request (a CONNECT's raw stream).
    auto target = peers::LoopbackServer::Start([&](const net::ConnPtr& conn, int) {
        for (;;) {
            std::string head = peers::ReadHead(*conn);
            if (head.empty()) {
                return;
            }
            ++(head.rfind("GET /reset ", 0) == 0 ? resetSeen : keptSeen);
            (void)net::WriteAll(*conn, peers::OkResponse("ok"));
        }
    });
    ASSERT_TRUE(target.ok());
    struct Case {
        const char* name;
        Fields head;  // the pseudo-headers but :path
        bool connect;
    };
    const Fields get = {{":method", "GET"}, {":scheme", "https"}, {":authority", "cloud.example:443"}};
    const Fields connect = {{":method", "CONNECT"},
                            {":protocol", "connect-tcp"},
                            {":scheme", "https"},
                            {":authority", "cloud.example:443"}};
    const Case cases[] = {{"forwarded GET", get, false}, {"connect-tcp", connect, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetSeen = 0;
        keptSeen = 0;
        const int acceptedBefore = (*target)->Accepted();
        Tunnel t({{"kxm", url("http://" + (*target)->Address())}});
        auto raw = t.Raw();
        http2::testing::FramePeer peer(raw.conn);
        peer.Handshake();
        auto withPath = [&](const std::string& path) {
            Fields f = c.head;
            f.emplace_back(":path", path);
            if (c.connect) {
                f.emplace_back("connection", "connect-tcp");
            }
            return f;
        };
        constexpr int kPairs = 500;
        std::string burst;
        for (int i = 0; i < kPairs; ++i) {
            const std::int32_t id = 1 + 2 * i;
            burst += http2::testing::FramePeer::frame(
                NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | (c.connect ? 0 : NGHTTP2_FLAG_END_STREAM), id,
                peer.Encode(withPath("/kxm/reset")));
            burst += http2::testing::FramePeer::frame(NGHTTP2_RST_STREAM, 0, id,
                                                      http2::testing::FramePeer::be32(NGHTTP2_CANCEL));
        }
        peer.write(burst);
        const std::int32_t kept = 1 + 2 * kPairs;
        peer.Headers(kept, withPath("/kxm/kept"), !c.connect);
        auto answer = peer.UntilType(NGHTTP2_HEADERS, kept);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->field(":status"), "200");
        // Once the connection is over, every handler has returned.
        (void)raw.conn->Close();
        ASSERT_TRUE(raw.served.RecvFor(20s).has_value());

        // Only a head whose reset was still unread when its handler started may slip through (the server
        // reads and parses in pieces); without the checks every admitted stream reached the target.
        const int dialled = (*target)->Accepted() - acceptedBefore;
        if (c.connect) {
            EXPECT_GE(dialled, 1);
            EXPECT_LE(dialled, 3);
        } else {
            EXPECT_EQ(keptSeen.load(), 1);
            EXPECT_LE(resetSeen.load(), 2);
        }
    }
}

// Sends n masked frames and reads n echoes on the same stream, both ways at once, checking their order.
void exchangeMessages(http2::ClientStream& s, int n) {
    base::WaitGroup wg;
    base::Error writeErr;
    base::Go(wg, [&] {
        for (int i = 0; i < n && !writeErr; ++i) {
            writeErr = peers::WriteFrame(s, {true, 1, "message " + std::to_string(i)}, true);
        }
    });
    for (int i = 0; i < n; ++i) {
        auto f = peers::ReadFrame(s);
        ASSERT_TRUE(f.ok()) << i << " " << f.error().Text();
        ASSERT_EQ(f->payload, "message " + std::to_string(i));
    }
    wg.Wait();
    ASSERT_FALSE(writeErr);
}

TEST(Connect, WebSocketExchangesTenThousandMessagesInOrder) {
    auto echo = peers::WebSocketEcho::Start();
    ASSERT_TRUE(echo.ok());
    LogCapture logs;
    Tunnel t({{"kxm", url("http://" + (*echo)->Address())}});
    http::Header h;
    h.Add("sec-websocket-version", "13");
    auto c = t.Connect("/kxm/live?cam=3", "websocket", h);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto& stream = c->first;  // not a structured binding: clang 14 cannot capture those in lambdas
    auto& answer = c->second;
    EXPECT_EQ(answer.status, 200);
    auto heads = (*echo)->Heads();
    ASSERT_EQ(heads.size(), 1U);
    EXPECT_THAT(heads[0], ::testing::StartsWith("GET /live?cam=3 HTTP/1.1\r\n"));
    EXPECT_THAT(heads[0], HasSubstr("\r\nUpgrade: websocket\r\n"));
    auto keyAt = heads[0].find("Sec-Websocket-Key: ");
    ASSERT_NE(keyAt, std::string::npos);
    std::string key = heads[0].substr(keyAt + 19, 24);
    EXPECT_EQ(answer.header.Get("Sec-Websocket-Accept"), peers::WebSocketAccept(key));
    EXPECT_FALSE(answer.header.Has("Upgrade"));

    exchangeMessages(*stream, 10000);
    (void)stream->Close();
    EXPECT_TRUE(logs.WaitFor("Stopped stream (StreamId "));
}

TEST(Connect, TcpStreamCarriesAHundredMebibytesBothWays) {
    auto echo = peers::StartTcpEcho();
    ASSERT_TRUE(echo.ok());
    Tunnel t({{"cam", url("http://" + (*echo)->Address())}});
    http::Header h;
    h.Add("connection", "connect-tcp");
    auto c = t.Connect("/cam/", "connect-tcp", h);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto& stream = c->first;  // not a structured binding: clang 14 cannot capture those in lambdas
    auto& answer = c->second;
    ASSERT_EQ(answer.status, 200);

    constexpr std::size_t kTotal = 100 << 20;
    std::string data(kTotal, '\0');
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        std::uint64_t v = rng();
        std::memcpy(&data[i], &v, 8);
    }
    base::WaitGroup wg;
    base::Go(wg, [&] { ASSERT_FALSE(net::WriteAll(*stream, data).err); });
    std::string back(kTotal, '\0');
    ASSERT_FALSE(net::ReadFull(*stream, back.data(), back.size()).err);
    wg.Wait();
    EXPECT_EQ(Sha256Hex(back), Sha256Hex(data));

    // The client resets the stream: the target's connection ends.
    (void)stream->Reset(8);
    EXPECT_TRUE((*echo)->WaitFinished(1, 20s));
}

TEST(Connect, PlainConnectPassesTheInnerHeadWithTheCookieRule) {
    auto target = peers::ScriptedHttp::Start([](const peers::SeenRequest&) {
        return peers::Action{peers::Action::Answer, peers::OkResponse("inner")};
    });
    ASSERT_TRUE(target.ok());
    Tunnel t({{"kxm", url("http://" + (*target)->Address())}});
    http2::ClientRequest req;
    req.method = "CONNECT";
    req.authority = "cloud.example:443";
    req.path = "/kxm/";
    req.header.Add("cookie", "b=2");
    auto st = t.Client().Open(req);
    ASSERT_TRUE(st.ok());
    ASSERT_FALSE(net::WriteAll(**st, std::string("GET /inner HTTP/1.1\r\nHost: t\r\nCookie: a=1\r\n\r\n")).err);
    auto res = (*st)->Response(net::DeadlineIn(10s));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 200);
    std::string answer = peers::ReadHead(**st);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    auto seen = (*target)->Seen();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].head, "GET /inner HTTP/1.1\r\nHost: t\r\nCookie: b=2\r\n\r\n");
    (void)(*st)->Close();
}

TEST(Connect, FailureRowsThroughTheServer) {
    LogCapture logs;
    auto notFound = peers::ScriptedHttp::Start([](const peers::SeenRequest&) {
        return peers::Action{peers::Action::Answer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    });
    auto garbage = peers::ScriptedHttp::Start([](const peers::SeenRequest&) {
        return peers::Action{peers::Action::Answer, "SSH-2.0-nonsense\r\n"};
    });
    auto quiet = peers::ScriptedHttp::Start([](const peers::SeenRequest&) {
        return peers::Action{peers::Action::Silent, ""};
    });
    auto ok = peers::ScriptedHttp::Start([](const peers::SeenRequest&) {
        return peers::Action{peers::Action::Answer, peers::OkResponse("not a tunnel")};
    });
    auto forged = peers::ScriptedHttp::Start([](const peers::SeenRequest& r) {
        const char* line = r.head.find("/lf") != std::string::npos ? "X-Evil: a\nset-cookie: injected=1\r\n"
                                                                   : "Bad Name: injected\r\n";
        return peers::Action{peers::Action::Answer,
                             std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") + line + "\r\n"};
    });
    ASSERT_TRUE(notFound.ok() && garbage.ok() && quiet.ok() && ok.ok() && forged.ok());
    Tunnel t({{"nf", url("http://" + (*notFound)->Address())},
              {"junk", url("http://" + (*garbage)->Address())},
              {"quiet", url("http://" + (*quiet)->Address())},
              {"ok", url("http://" + (*ok)->Address())},
              {"forged", url("http://" + (*forged)->Address())},
              {"gone", url("http://127.0.0.1:" + std::to_string(FreePort()))}});

    struct Case {
        std::string path, protocol;
        int status;
        std::string body, log;
    };
    const Case cases[] = {
        {"/nf/ws", "websocket", 404, "\"detail\":\"Connect request failed\"",
         "Connect request failed: unexpected HTTP status 404 from target"},
        {"/junk/ws", "websocket", 500, "\"detail\":\"Connect request failed via rfc8441\"",
         "Connect request failed via rfc8441: invalid response - SSH-2.0-nonsense"},
        {"/gone/ws", "websocket", 502, "\"detail\":\"Kelvane failed to connect to KXM\"",
         "Kelvane failed to connect to KXM: "},
        // A 2xx opened no tunnel at the target: it must not open one for the client.
        {"/ok/ws", "websocket", 502, "\"detail\":\"Connect request failed\"",
         "Connect request failed: unexpected HTTP status 200 from target"},
        {"/forged/lf", "websocket", 500, "\"detail\":\"Connect request failed via rfc8441\"",
         "Connect request failed via rfc8441: invalid response header \"X-Evil\""},
        {"/forged/blank", "websocket", 500, "\"detail\":\"Connect request failed via rfc8441\"",
         "Connect request failed via rfc8441: invalid response header \"Bad Name\""},
    };
    for (const auto& c : cases) {
        auto r = t.Connect(c.path, c.protocol);
        ASSERT_TRUE(r.ok()) << c.path;
        EXPECT_EQ(r->second.status, c.status) << c.path;
        EXPECT_EQ(r->second.header.Get("Content-Type"), "application/problem+json") << c.path;
        EXPECT_THAT(ReadAll(*r->first), HasSubstr(c.body)) << c.path;
        EXPECT_TRUE(logs.Has(c.log)) << c.path;
        EXPECT_FALSE(r->second.header.Has("Set-Cookie")) << c.path;
    }
    // The forged field is neither in an answer nor a line of its own in the log.
    EXPECT_THAT(logs.All(), Not(HasSubstr("\nset-cookie")));

    // A plain CONNECT whose inner head breaks off: 400 in plain text, and the handler does not read on.
    http2::ClientRequest req;
    req.method = "CONNECT";
    req.authority = "cloud.example:443";
    req.path = "/quiet/";
    auto st = t.Client().Open(req);
    ASSERT_TRUE(st.ok());
    ASSERT_FALSE(net::WriteAll(**st, std::string("GET / HTTP/1.1\r\nX-Long: ") + std::string(2000, 'x')).err);
    auto res = (*st)->Response(net::DeadlineIn(10s));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(ReadAll(**st), "buffer too small\n");
}

TEST(Connect, SilentTargetEndsTheStream) {
    auto echo = peers::StartTcpEcho();
    ASSERT_TRUE(echo.ok());
    LogCapture logs;
    Tunnel t({{"cam", url("http://" + (*echo)->Address())}}, {},
             connection::NewUnlimitedDialer({connection::WithIOTimeout(300ms)}));
    http::Header h;
    h.Add("connection", "connect-tcp");
    auto c = t.Connect("/cam/", "connect-tcp", h);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c->second.status, 200);
    // Neither side sends: the target side times out and the stream ends.
    EXPECT_EQ(ReadAll(*c->first), "");
    EXPECT_TRUE(logs.WaitFor("streaming done reason: "));
    EXPECT_TRUE(logs.Has("i/o timeout"));
    EXPECT_TRUE(logs.WaitFor("Stopped stream (StreamId "));
    EXPECT_FALSE(logs.Has("Error when closing connection"));
}

// An open stream with nothing to copy holds no task: a tunnel of many idle streams is not a thread each. The
// streams still work afterwards, and their end is seen through as before.
TEST(Connect, IdleStreamsHoldNoTask) {
    auto l = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    constexpr int kStreams = 20;
    std::vector<net::ConnPtr> accepted;
    base::WaitGroup acceptor;
    base::Go(acceptor, [&] {
        for (int i = 0; i <= kStreams; ++i) {
            auto c = (*l)->Accept();
            if (!c.ok()) {
                return;
            }
            accepted.push_back(*c);
        }
    });
    LogCapture logs;
    Tunnel t({{"cam", url("http://" + (*l)->Address().String())}});
    http::Header h;
    h.Add("connection", "connect-tcp");
    std::vector<http2::ClientStreamPtr> streams;
    auto open = [&] {
        auto c = t.Connect("/cam/", "connect-tcp", h);
        ASSERT_TRUE(c.ok()) << c.error().Text();
        ASSERT_EQ(c->second.status, 200);
        streams.push_back(c->first);
    };
    open();  // what the tunnel starts once is running from here on
    const std::size_t base = base::RunningTasks();
    for (int i = 0; i < kStreams; ++i) {
        open();
    }
    acceptor.Wait();
    EXPECT_TRUE(kelvane::testing::WaitUntil([&] { return base::RunningTasks() < base + kStreams / 2; }))
        << base::RunningTasks() - base << " more tasks with " << kStreams << " more open streams";
    // Bytes still go both ways on each of them.
    for (std::size_t i = 0; i < streams.size(); ++i) {
        ASSERT_FALSE(net::WriteAll(*streams[i], "up").err);
        char buf[2];
        ASSERT_FALSE(net::ReadFull(*accepted[i], buf, sizeof buf).err);
        ASSERT_FALSE(net::WriteAll(*accepted[i], "dn").err);
        ASSERT_FALSE(net::ReadFull(*streams[i], buf, sizeof buf).err);
        EXPECT_EQ(std::string(buf, 2), "dn");
        (void)accepted[i]->Close();
        EXPECT_EQ(ReadAll(*streams[i]), "");
        (void)streams[i]->CloseWrite();
    }
    EXPECT_TRUE(logs.WaitFor(base::Sprintf("Stopped stream (StreamId %d)", 2 * kStreams + 1)));
    (*l)->Close();
}

// A byte stream has two directions: the end of one is passed on as a half close, and the other keeps
// flowing. Each kind of stream against a target that answers only after its input ended, and against a
// client that answers only after the target's side ended.
TEST(Connect, HalfCloseKeepsTheOtherDirection) {
    enum class Kind { Tcp, WebSocket, Plain };
    struct Case {
        const char* name;
        Kind kind;
        bool clientEndsFirst;  // else the target ends its side first
    };
    const Case cases[] = {
        {"connect-tcp, target answers after EOF", Kind::Tcp, true},
        {"connect-tcp, client answers after END_STREAM", Kind::Tcp, false},
        {"websocket, target answers after EOF", Kind::WebSocket, true},
        {"websocket, client answers after END_STREAM", Kind::WebSocket, false},
        {"plain CONNECT, target answers after EOF", Kind::Plain, true},
        {"plain CONNECT, client answers after END_STREAM", Kind::Plain, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mu;
        std::string targetGot;
        auto target = peers::LoopbackServer::Start([&](const net::ConnPtr& conn, int) {
            if (c.kind != Kind::Tcp) {
                (void)peers::ReadHead(*conn);  // the upgrade request, or the plain CONNECT's inner head
            }
            if (c.kind == Kind::WebSocket) {
                (void)net::WriteAll(*conn, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                                       "Connection: Upgrade\r\n\r\n"));
            }
            if (c.clientEndsFirst) {
                std::string got = ReadAll(*conn);
                (void)net::WriteAll(*conn, "reply to " + got);
                return;
            }
            (void)net::WriteAll(*conn, std::string("hello"));
            (void)conn->CloseWrite();
            std::string got = ReadAll(*conn);
            std::lock_guard lock(mu);
            targetGot = got;
        });
        ASSERT_TRUE(target.ok());
        LogCapture logs;
        Tunnel t({{"kxm", url("http://" + (*target)->Address())}});

        http2::ClientRequest req;
        req.method = "CONNECT";
        req.authority = "cloud.example:443";
        req.path = "/kxm/live";
        if (c.kind == Kind::Tcp) {
            req.protocol = "connect-tcp";
            req.header.Add("connection", "connect-tcp");
        } else if (c.kind == Kind::WebSocket) {
            req.protocol = "websocket";
        }
        auto st = t.Client().Open(req);
        ASSERT_TRUE(st.ok());
        auto& stream = *st;
        if (c.kind == Kind::Plain) {
            ASSERT_FALSE(net::WriteAll(*stream, std::string("GET /live HTTP/1.1\r\nHost: t\r\n\r\n")).err);
        }
        auto res = stream->Response(net::DeadlineIn(20s));
        ASSERT_TRUE(res.ok()) << res.error().Text();
        ASSERT_EQ(res->status, 200);

        base::Error readErr;
        if (c.clientEndsFirst) {
            ASSERT_FALSE(net::WriteAll(*stream, std::string("ping")).err);
            ASSERT_FALSE(stream->CloseWrite());
            EXPECT_EQ(ReadAll(*stream, &readErr), "reply to ping");
            EXPECT_FALSE(readErr) << readErr.Text();
        } else {
            EXPECT_EQ(ReadAll(*stream, &readErr), "hello");
            EXPECT_FALSE(readErr) << readErr.Text();
            // More than the stream window: the last of it is still on its way when the stream has ended.
            const std::string answer(4 << 20, 'p');
            ASSERT_FALSE(net::WriteAll(*stream, answer).err);
            ASSERT_FALSE(stream->CloseWrite());
            ASSERT_TRUE((*target)->WaitFinished(1));
            std::lock_guard lock(mu);
            EXPECT_EQ(targetGot.size(), answer.size());
            EXPECT_TRUE(targetGot == answer);
        }
        EXPECT_TRUE(logs.WaitFor("Stopped stream (StreamId "));
        EXPECT_FALSE(logs.Has("streaming done reason"));
    }
}

// The client's side of a stream has the same silence rule as the target's: a client that neither sends nor
// ends its side after the target ended, and one that takes nothing of what the target sends, end the stream.
TEST(Connect, SilentOrStalledClientEndsTheStream) {
    for (bool targetEnds : {true, false}) {
        SCOPED_TRACE(targetEnds ? "silent after the target ended" : "takes nothing of the target's bytes");
        auto target = peers::LoopbackServer::Start([targetEnds](const net::ConnPtr& conn, int) {
            if (targetEnds) {
                (void)net::WriteAll(*conn, std::string("bye"));
                (void)conn->CloseWrite();
            } else {
                (void)net::WriteAll(*conn, std::string(64 << 20, 't'));  // fails once the stream has ended
            }
            (void)ReadAll(*conn);
        });
        ASSERT_TRUE(target.ok());
        LogCapture logs;
        Tunnel t({{"cam", url("http://" + (*target)->Address())}}, {router::WithSilenceTimeout(300ms)});
        http::Header h;
        h.Add("connection", "connect-tcp");
        auto c = t.Connect("/cam/", "connect-tcp", h);
        ASSERT_TRUE(c.ok());
        ASSERT_EQ(c->second.status, 200);
        if (targetEnds) {
            EXPECT_EQ(ReadAll(*c->first), "bye");
        }
        // The client neither sends nor ends its side (nor reads, in the second row).
        EXPECT_TRUE(logs.WaitFor("streaming done reason: "));
        EXPECT_TRUE(logs.Has("i/o timeout"));
        EXPECT_TRUE((*target)->WaitFinished(1));
    }
}

TEST(Connect, CredentialsNeverReachTheLog) {
    LogCapture logs;
    auto target = peers::ScriptedHttp::Start([](const peers::SeenRequest&) {
        return peers::Action{peers::Action::Answer,
                             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Set-Cookie: sid=set-cookie-DDD\r\nSec-WebSocket-Accept: x\r\n\r\n"};
    });
    ASSERT_TRUE(target.ok());
    Tunnel t({{"kxm", url("http://" + (*target)->Address())}}, {router::WithHTTPDump(true)});
    http::Header h;
    h.Add("authorization", "Bearer tunnel-token-AAA");
    h.Add("x-authorization", "Basic dGFyZ2V0OnNlY3JldC1CQkI=");
    h.Add("x-authorization-mode", "SSO");
    h.Add("cookie", "session=cookie-CCC");
    h.Add("proxy-authorization", "Basic proxy-EEE");
    auto c = t.Connect("/kxm/ws", "websocket", h);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->second.status, 200);
    EXPECT_EQ(c->second.header.Get("Set-Cookie"), "sid=set-cookie-DDD");
    (void)c->first->Close();
    ASSERT_TRUE(logs.WaitFor("Stopped stream (StreamId "));
    auto seen = (*target)->Seen();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_THAT(seen[0].head, HasSubstr("Authorization: Basic dGFyZ2V0OnNlY3JldC1CQkI=\r\n"));

    EXPECT_TRUE(logs.Has("Router request: CONNECT /kxm/ws HTTP/2.0"));
    EXPECT_TRUE(logs.Has("CONNECT request: CONNECT"));
    EXPECT_TRUE(logs.Has("Outbound upgrade request: GET /ws HTTP/1.1"));
    EXPECT_TRUE(logs.Has("Adding response header Set-Cookie: ***"));
    std::string all = logs.All();
    for (const char* secret :
         {"tunnel-token-AAA", "dGFyZ2V0OnNlY3JldC1CQkI=", "cookie-CCC", "set-cookie-DDD", "proxy-EEE"}) {
        EXPECT_THAT(all, Not(HasSubstr(secret))) << secret;
    }
}

}  // namespace
}  // namespace kelvane::handlers_test
