// The CONNECT handler against a recording writer and in-memory targets: the rows a real HTTP/2 server cannot
// produce (a writer that refuses the take-over) and the exact bytes of each opening towards the target.
#include "internal/transport/router/handler/connect_handler.h"
#include "base/testing/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/task.h"
#include "internal/transport/router/handler/testing/log_capture.h"
#include "internal/transport/router/handler/testing/recording_writer.h"
#include "internal/transport/router/handler/upgrade.h"
#include "net/errors.h"
#include "net/testing/memory_conn.h"
#include "net/wrapped_conn.h"

namespace kelvane::handler {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Hands out one end of an in-memory pair per dial, or fails.
class fakeDialer : public connection::Dialer {
  public:
    base::Result<net::ConnPtr> DialTCP(const std::string& address, proxy::TlsConfigPtr tls) override {
        std::lock_guard lock(mu_);
        addresses.push_back(address);
        tlsGiven.push_back(tls != nullptr);
        if (fail) {
            return fail;
        }
        auto [ours, theirs] = net::NewMemoryConnPair();
        if (failFirstRead) {
            ours->FailNthRead(1, failFirstRead);
        }
        targetSide = theirs;
        handed = ours;
        return net::ConnPtr(ours);
    }
    // The target side as another task sees it (the dial runs on the handler's task).
    net::MemoryConnPtr Target() {
        std::lock_guard lock(mu_);
        return targetSide;
    }
    std::mutex mu_;
    base::Error fail;
    base::Error failFirstRead;  // the handler's first read of the target fails with it
    std::vector<std::string> addresses;
    std::vector<bool> tlsGiven;
    net::MemoryConnPtr targetSide;  // what the target would read and write
    net::MemoryConnPtr handed;      // what the handler got
};

base::Url mustURL(const std::string& s) { return *base::Url::Parse(s); }

http::Request connectRequest(const std::string& uri) {
    http::Request r;
    r.method = "CONNECT";
    r.requestURI = uri;
    r.url = *base::Url::ParseRequestURI(uri);
    r.host = "cam:8080";
    r.protoMajor = 2;
    r.protoMinor = 0;
    return r;
}

// Reads what the handler sent to the target up to the end of the head.
std::string readHead(net::Conn& c) {
    std::string out;
    char ch;
    while (out.size() < 4 || out.substr(out.size() - 4) != "\r\n\r\n") {
        auto r = c.Read(&ch, 1);
        if (r.err) {
            break;
        }
        out.push_back(ch);
    }
    return out;
}

struct Fixture {
    std::shared_ptr<fakeDialer> dialer = std::make_shared<fakeDialer>();
    testing::LogCapture logs;
    std::shared_ptr<ConnectHandler> Handler(const std::string& url, Settings s = {}) {
        return NewConnectHandler(dialer, logging::NewLogger("ConnectHandler"), mustURL(url), s);
    }
};

TEST(ConnectHandler, WriterWithoutTakeOver) {
    struct Case {
        std::string name;
        std::string connection;  // first "Connection" value; empty for a plain CONNECT
        int status;
        std::string body;  // expected part of the answer body
        std::string contentType;
    };
    const Case cases[] = {
        {"connect-tcp", "connect-tcp", 502, "Failed to hijack stream: hijack not supported\n",
         "text/plain; charset=utf-8"},
        {"plain", "", 502, "\"detail\":\"Failed to process the stream\"", "application/problem+json"},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto h = f.Handler("tcp://cam:554");
        auto req = connectRequest("/");
        if (!c.connection.empty()) {
            req.header.Add("Connection", c.connection);
        }
        testing::RecordingWriter w;
        h->ServeHTTP(w, req);
        EXPECT_EQ(w.Status(), c.status) << c.name;
        EXPECT_THAT(w.Body(), HasSubstr(c.body)) << c.name;
        EXPECT_EQ(w.WrittenHeader().Get("Content-Type"), c.contentType) << c.name;
        // The target connection is closed before the handler returns.
        char b;
        EXPECT_TRUE(net::IsEOF(f.dialer->Target()->Read(&b, 1).err)) << c.name;
    }
    {
        // After a successful upgrade opening the take-over still fails.
        Fixture f;
        auto h = f.Handler("http://cam:8080");
        auto req = connectRequest("/ws");
        req.header.Add("Connection", "upgrade");
        req.header.Add("Upgrade", "websocket");
        req.header.Add("X-Authorization-Mode", "SSO");
        base::Go([d = f.dialer] {
            net::MemoryConnPtr target;
            kelvane::testing::WaitUntil([&] { return (target = d->Target()) != nullptr; });
            if (!target) {
                return;
            }
            readHead(*target);
            (void)net::WriteAll(*target, std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n"));
        });
        testing::RecordingWriter w;
        h->ServeHTTP(w, req);
        // rfc8441asHttp11 answered 200 already, so the later problem cannot change the status.
        EXPECT_EQ(w.Status(), 200);
        EXPECT_TRUE(f.logs.Has("Failed to process the stream"));
    }
}

// The stream as the handler's copies see it: a read that ends with an error waits at a gate before it returns,
// so that a copy still running when the handler returns shows.
class gatedStream : public net::WrappedConn {
  public:
    using WrappedConn::WrappedConn;
    net::IoResult Read(char* buf, std::size_t len) override {
        auto r = Inner()->Read(buf, len);
        if (r.err) {
            held.TrySend(base::Unit{});
            (void)gate.RecvFor(20s);
        }
        return r;
    }
    base::Chan<base::Unit> held{1};
    base::Chan<base::Unit> gate;  // closed to let the held read return
};

TEST(ConnectHandler, ReturnsOnlyOnceBothDirectionsAreOver) {
    // A failing target read ends one direction while the other still reads the stream, which goes with its
    // session once the handler is done: the handler may return only after that read has.
    Fixture f;
    f.dialer->failFirstRead = base::Error::New("target broke");
    auto h = f.Handler("tcp://cam:554");
    auto [client, server] = net::NewMemoryConnPair();
    auto stream = std::make_shared<gatedStream>(server);
    testing::RecordingWriter w;
    w.SetHijackConn(stream);
    auto req = connectRequest("/");
    req.header.Add("Connection", "connect-tcp");
    base::Chan<base::Unit> served(1);
    base::WaitGroup wg;
    base::Go(wg, [&] {
        h->ServeHTTP(w, req);
        served.Send(base::Unit{});
    });
    ASSERT_TRUE(stream->held.RecvFor(20s).has_value()) << "the stream's read never ended";
    EXPECT_FALSE(served.RecvFor(1s).has_value()) << "the handler returned while a copy still read the stream";
    stream->gate.Close();
    EXPECT_TRUE(served.RecvFor(20s).has_value());
    wg.Wait();
    EXPECT_TRUE(f.logs.Has("target broke")) << ::testing::PrintToString(f.logs.Lines());
}

TEST(ConnectHandler, RejectsOtherMethodsAndFailedDials) {
    {
        Fixture f;
        auto req = connectRequest("/");
        req.method = "GET";
        testing::RecordingWriter w;
        f.Handler("http://cam:8080")->ServeHTTP(w, req);
        EXPECT_EQ(w.Status(), 501);
        EXPECT_THAT(w.Body(), HasSubstr("\"detail\":\"Request method is not supported for CONNECT handler\""));
        EXPECT_THAT(w.Body(), HasSubstr("\"technicalError\":\"invalid request method: GET\""));
        EXPECT_TRUE(f.dialer->addresses.empty());
    }
    {
        Fixture f;
        f.dialer->fail = base::Error::New("connection limit is exceeded");
        auto req = connectRequest("/");
        req.header.Add("Connection", "connect-tcp");
        testing::RecordingWriter w;
        f.Handler("https://cam")->ServeHTTP(w, req);
        EXPECT_EQ(w.Status(), 502);
        EXPECT_THAT(w.Body(), HasSubstr("\"detail\":\"Kelvane failed to connect to KXM\""));
        EXPECT_THAT(w.Body(), HasSubstr("connection limit is exceeded"));
        ASSERT_EQ(f.dialer->addresses.size(), 1U);
        EXPECT_EQ(f.dialer->addresses[0], "cam:443");
        EXPECT_TRUE(f.dialer->tlsGiven[0]);
        EXPECT_TRUE(f.logs.Has("Connect to client cam:443"));
        EXPECT_TRUE(f.logs.Has("Kelvane failed to connect to KXM: connection limit is exceeded"));
    }
}

// Runs the upgrade opening against the fake target; answer is what the target sends after reading the head.
struct UpgradeRun {
    std::string head;  // what the target received
    testing::RecordingWriter w;
    base::Error err;
};

void runUpgrade(UpgradeRun& run, http::Request req, AuthMethod auth, const std::string& answer) {
    auto [ours, theirs] = net::NewMemoryConnPair();
    base::WaitGroup wg;
    base::Go(wg, [&, theirs = theirs] {
        run.head = readHead(*theirs);
        if (!answer.empty()) {
            (void)net::WriteAll(*theirs, answer);
        }
    });
    ConnectHandler h(nullptr, logging::NewLogger("ConnectHandler"), mustURL("http://cam:8080"), Settings{});
    run.err = h.rfc8441asHttp11(req, *ours, run.w, auth);
    wg.Wait();
}

TEST(Rfc8441asHttp11, WebsocketUpgradeRequestAndAnswer) {
    testing::LogCapture logs;
    auto req = connectRequest("/ws?room=1");
    req.header.Add("Connection", "upgrade");
    req.header.Add("Upgrade", "websocket");
    req.header.Add("Content-Length", "0");
    req.header.Add("Sec-Websocket-Version", "13");
    UpgradeRun run;
    runUpgrade(run, req, AuthMethod::Bearer,
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: acc=\r\n\r\n");
    ASSERT_FALSE(run.err) << run.err.Text();
    EXPECT_THAT(run.head, ::testing::StartsWith("GET /ws?room=1 HTTP/1.1\r\nHost: cam:8080\r\n"));
    EXPECT_THAT(run.head, HasSubstr("\r\nConnection: upgrade\r\n"));
    EXPECT_THAT(run.head, HasSubstr("\r\nUpgrade: websocket\r\n"));
    EXPECT_THAT(run.head, Not(HasSubstr("Content-Length")));
    auto keyAt = run.head.find("Sec-Websocket-Key: ");
    ASSERT_NE(keyAt, std::string::npos);
    std::string key = run.head.substr(keyAt + 19, run.head.find("\r\n", keyAt) - keyAt - 19);
    EXPECT_EQ(key.size(), 24U);
    EXPECT_EQ(key.substr(22), "==");
    EXPECT_EQ(run.w.Status(), 200);
    EXPECT_GE(run.w.Flushes(), 1);
    EXPECT_EQ(run.w.WrittenHeader().Get("Sec-Websocket-Accept"), "acc=");
    EXPECT_FALSE(run.w.WrittenHeader().Has("Upgrade"));
    EXPECT_TRUE(logs.Has("CONNECT request processed successfully"));

    // A key the client sent is kept.
    req.header.Set("Sec-Websocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    UpgradeRun again;
    runUpgrade(again, req, AuthMethod::Bearer, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
    EXPECT_THAT(again.head, HasSubstr("Sec-Websocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
}

TEST(Rfc8441asHttp11, TunnelClientRule) {
    struct Case {
        std::string uri;
        AuthMethod auth;
        bool waits;  // the target's 101 is awaited and the upgrade headers stay
    };
    const Case cases[] = {
        {"/x_tunnel/y", AuthMethod::Basic, false},
        {"/x_tunnel/y", AuthMethod::Bearer, true},
        {"/x_tunnel/websocket", AuthMethod::Basic, true},
        {"/plain", AuthMethod::Basic, true},
    };
    for (const auto& c : cases) {
        auto req = connectRequest(c.uri);
        req.header.Add("Connection", "upgrade");
        req.header.Add("Upgrade", "wqj");
        UpgradeRun run;
        // A target that answers nothing: only a request that does not wait succeeds.
        runUpgrade(run, req, c.auth, c.waits ? "HTTP/1.1 101 Switching Protocols\r\n\r\n" : "");
        EXPECT_FALSE(run.err) << c.uri << " " << run.err.Text();
        EXPECT_EQ(run.w.Status(), 200) << c.uri;
        EXPECT_EQ(run.head.find("Upgrade: wqj") != std::string::npos, c.waits) << c.uri;
        EXPECT_EQ(run.head.find("Connection: upgrade") != std::string::npos, c.waits) << c.uri;
    }
}

TEST(Rfc8441asHttp11, FailuresOfTheTarget) {
    auto req = connectRequest("/ws");
    req.header.Add("Connection", "upgrade");
    req.header.Add("Upgrade", "websocket");
    {
        UpgradeRun run;
        runUpgrade(run, req, AuthMethod::Bearer, "HTTP/1.1 404 Not Found\r\n\r\n");
        ASSERT_NE(base::As<HTTPStatusError>(run.err), nullptr);
        EXPECT_EQ(run.w.Status(), 0);
    }
    {
        // A target or field that would add words or lines to the head: refused, nothing is written.
        auto blank = req;
        blank.url.SetRawQuery("q=a%20b HTTP/1.0");
        auto control = req;
        control.header.Add("X-A",
                           "a\x01"
                           "b");
        for (auto* r : {&blank, &control}) {
            auto [ours, theirs] = net::NewMemoryConnPair();
            testing::RecordingWriter w;
            ConnectHandler h(nullptr, logging::NewLogger("ConnectHandler"), mustURL("http://cam:8080"), Settings{});
            EXPECT_TRUE(h.rfc8441asHttp11(*r, *ours, w, AuthMethod::Bearer));
            EXPECT_EQ(w.Status(), 0);
            ours->Close();
            char c;
            EXPECT_TRUE(net::IsEOF(theirs->Read(&c, 1).err));
        }
    }
    {
        auto [ours, theirs] = net::NewMemoryConnPair();
        ours->FailNthWrite(1);
        testing::RecordingWriter w;
        ConnectHandler h(nullptr, logging::NewLogger("ConnectHandler"), mustURL("http://cam:8080"), Settings{});
        EXPECT_TRUE(h.rfc8441asHttp11(req, *ours, w, AuthMethod::Bearer));
        EXPECT_EQ(w.Status(), 0);
    }
}

TEST(ConnectHandler, AuthMethodAndWebtunnelPrefix) {
    http::Request r;
    EXPECT_EQ(determineAuthMethod(r), AuthMethod::Basic);
    r.header.Set("X-Authorization-Mode", "sso");
    EXPECT_EQ(determineAuthMethod(r), AuthMethod::Basic);
    r.header.Set("X-Authorization-Mode", "SSO");
    EXPECT_EQ(determineAuthMethod(r), AuthMethod::Bearer);
    EXPECT_EQ(AuthMethodText(AuthMethod::Bearer), "Bearer");
    EXPECT_EQ(AuthMethodText(static_cast<AuthMethod>(7)), "Basic");

    // Basic strips the first "webtunnel/" before the target sees the path.
    Fixture f;
    auto h = f.Handler("http://cam:8080");
    auto req = connectRequest("/webtunnel/abc");
    req.header.Add("Connection", "upgrade");
    req.header.Add("Upgrade", "websocket");
    req.header.Add("X-Authorization-Mode", "Basic");
    std::string seen;
    base::WaitGroup wg;
    base::Go(wg, [&] {
        net::MemoryConnPtr target;
        kelvane::testing::WaitUntil([&] { return (target = f.dialer->Target()) != nullptr; });
        if (!target) {
            return;
        }
        seen = readHead(*target);
        (void)net::WriteAll(*target, std::string("HTTP/1.1 404 Not Found\r\n\r\n"));
    });
    testing::RecordingWriter w;
    h->ServeHTTP(w, req);
    wg.Wait();
    EXPECT_THAT(seen, ::testing::StartsWith("GET /abc HTTP/1.1\r\n"));
    EXPECT_THAT(seen, Not(HasSubstr("X-Authorization-Mode")));
    EXPECT_EQ(w.Status(), 404);
    EXPECT_THAT(w.Body(), HasSubstr("\"detail\":\"Connect request failed\""));
    EXPECT_THAT(w.Body(), HasSubstr("unexpected HTTP status 404 from target"));
    EXPECT_TRUE(f.logs.Has("Auth method for /webtunnel/abc: Basic"));
}

}  // namespace
}  // namespace kelvane::handler
