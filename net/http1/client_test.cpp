// The pooled client against a real nginx on loopback (and a few scripted peers for the failure cases).
#include "net/http1/client.h"
#include "base/testing/wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/task.h"
#include "net/errors.h"
#include "net/tcp_conn.h"
#include "net/testing/certs.h"
#include "net/testing/free_port.h"
#include "net/tls_conn.h"
#include "net/wrapped_conn.h"

extern char** environ;

namespace kelvane::http1 {
namespace {

using namespace std::chrono_literals;

// nginx in a temporary prefix, on a free loopback port, stopped by its pid.
class Nginx {
  public:
    Nginx() {
        char tmpl[] = "/tmp/kelvane-nginx-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // The worker process may run as another user: it must read the files.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
        port_ = kelvane::testing::FreePort();
        std::ofstream(dir_ + "/big.bin") << std::string(4 << 20, 'b');
        std::ofstream conf(dir_ + "/nginx.conf");
        conf << "worker_processes 1;\n"
             << "error_log " << dir_ << "/error.log;\n"
             << "pid " << dir_ << "/nginx.pid;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  access_log off;\n"
             << "  client_body_temp_path " << dir_ << "/body;\n"
             << "  proxy_temp_path " << dir_ << "/proxy;\n"
             << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
             << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
             << "  scgi_temp_path " << dir_ << "/scgi;\n"
             << "  keepalive_timeout 60s;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port_ << ";\n"
             << "    location /hello { return 200 \"hello\\n\"; }\n"
             << "    location /big { alias " << dir_ << "/big.bin; }\n"
             << "  }\n"
             << "}\n";
        conf.close();
        Start();
    }
    ~Nginx() {
        Stop();
        std::filesystem::remove_all(dir_);
    }
    void Start() {
        std::string conf = dir_ + "/nginx.conf";
        std::vector<std::string> args = {"/usr/sbin/nginx", "-p", dir_, "-c", conf, "-g", "daemon off;"};
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = 0;
            return;
        }
        kelvane::testing::WaitUntil([&] { return net::DialTCP(Address(), 1s).ok(); });
    }
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = 0;
        }
    }
    [[nodiscard]] bool Running() const { return pid_ > 0; }
    [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = 0;
};

// Counts the connections the client dials.
struct CountingDial {
    std::shared_ptr<std::atomic<int>> n = std::make_shared<std::atomic<int>>(0);
    DialFunc fn() {
        auto count = n;
        return [count](const base::Context& ctx, const std::string& addr) -> base::Result<net::ConnPtr> {
            count->fetch_add(1);
            auto c = net::DialTCPContext(ctx, addr, 5s);
            if (!c.ok()) {
                return c.error();
            }
            return net::ConnPtr(*c);
        };
    }
};

ClientRequest get(const std::string& target) {
    ClientRequest r;
    r.target = target;
    return r;
}

class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(nginx_.Running()); }
    ClientPtr client(std::vector<ClientOption> opts) {
        opts.insert(opts.begin(), WithDial(dial_.fn()));
        opts.insert(opts.begin(), [&](ClientSettings& s) { s.address = nginx_.Address(); });
        return Client::New(opts);
    }
    // callers tasks, each making rounds GETs of /hello; returns how many got the whole, right answer.
    static int concurrentHellos(Client& c, int callers, int rounds, std::chrono::nanoseconds timeout) {
        std::atomic<int> ok{0};
        base::WaitGroup wg;
        for (int i = 0; i < callers; ++i) {
            base::Go(wg, [&] {
                for (int j = 0; j < rounds; ++j) {
                    auto r = c.Do(get("/hello"), timeout);
                    if (r.ok() && (*r)->status == 200 && (*r)->ReadAll().value_or("") == "hello\n") {
                        ok.fetch_add(1);
                    }
                }
            });
        }
        wg.Wait();
        return ok.load();
    }
    Nginx nginx_;
    CountingDial dial_;
};

TEST_F(PoolTest, ReusesOneConnectionAndStreamsBodies) {
    auto c = client({});
    for (int i = 0; i < 3; ++i) {
        auto r = c->Do(get("/hello"), 5s);
        ASSERT_TRUE(r.ok()) << r.error().Text();
        EXPECT_EQ((*r)->status, 200);
        auto body = (*r)->ReadAll();
        ASSERT_TRUE(body.ok());
        EXPECT_EQ(*body, "hello\n");
    }
    auto big = c->Do(get("/big"), 5s);
    ASSERT_TRUE(big.ok());
    EXPECT_EQ((*big)->status, 200);
    EXPECT_EQ((*big)->contentLength, 4 << 20);
    auto body = (*big)->ReadAll();
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->size(), 4u << 20);
    EXPECT_EQ(dial_.n->load(), 1);
    EXPECT_EQ(c->IdleConns(), 1u);
}

TEST_F(PoolTest, CapAndWaitForAFreeConnection) {
    auto c = client({WithMaxConns(2), WithPoolWait(200ms)});
    // Two answers whose bodies stay unread hold both connections.
    auto a = c->Do(get("/big"), 5s);
    auto b = c->Do(get("/big"), 5s);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(c->OpenConns(), 2u);
    auto third = c->Do(get("/hello"), 5s);
    ASSERT_FALSE(third.ok());
    EXPECT_NE(base::As<PoolWaitError>(third.error()), nullptr) << third.error().Text();
    EXPECT_FALSE(net::IsTimeout(third.error()));

    auto patient = client({WithMaxConns(2), WithPoolWait(10s)});
    auto p1 = patient->Do(get("/big"), 5s);
    auto p2 = patient->Do(get("/big"), 5s);
    ASSERT_TRUE(p1.ok() && p2.ok());
    base::Chan<int> waited(1);
    base::WaitGroup wg;
    base::Go(wg, [&] {
        auto r = patient->Do(get("/hello"), 5s);
        waited.Send(r.ok() ? (*r)->status : -1);
    });
    bool timedOut = false;
    waited.RecvFor(100ms, &timedOut);
    EXPECT_TRUE(timedOut) << "the third request did not wait";
    ASSERT_TRUE((*p1)->ReadAll().ok());  // frees one connection
    auto got = waited.RecvFor(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 200);
    wg.Wait();
    EXPECT_LE(patient->OpenConns(), 2u);
}

TEST_F(PoolTest, HeadsThatWouldAddWordsOrLinesAreRefusedBeforeDialling) {
    auto c = client({});
    ClientRequest blank = get("/hello?q=a%20b HTTP/1.0");
    ClientRequest method = get("/hello");
    method.method = "GET /admin";
    ClientRequest control = get("/hello");
    control.header.Add("X-A",
                       "a\x01"
                       "b");
    for (const auto* req : {&blank, &method, &control}) {
        auto r = c->Do(*req, 5s);
        EXPECT_FALSE(r.ok()) << req->method << " " << req->target;
        // The same through a reservation, which is refused before it could queue or take a connection.
        auto reserved = c->Reserve(*req, [](Client::Reservation) { ADD_FAILURE() << "queued"; });
        ASSERT_TRUE(reserved.has_value());
        auto viaReserved = c->Do(*req, 5s, std::move(*reserved));
        EXPECT_FALSE(viaReserved.ok()) << req->method << " " << req->target;
    }
    EXPECT_EQ(dial_.n->load(), 0);
    ASSERT_TRUE(c->Do(get("/hello"), 5s).ok());
}

TEST_F(PoolTest, CancelledCallerDialsNothingAndStopsWaiting) {
    // Cancelled before it starts: no connection is made.
    auto fresh = client({});
    auto [gone, cancelGone] = base::WithCancel(base::Context::Background());
    cancelGone();
    ClientRequest early = get("/hello");
    early.ctx = gone;
    auto r = fresh->Do(early, 5s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
    EXPECT_EQ(dial_.n->load(), 0);

    // Cancelled while it waits for the only connection: the wait ends at once, far before the pool wait.
    auto c = client({WithMaxConns(1), WithPoolWait(30s)});
    auto hold = c->Do(get("/big"), 5s);
    ASSERT_TRUE(hold.ok());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ClientRequest waiting = get("/hello");
    waiting.ctx = ctx;
    base::Chan<base::Error> result(1);
    base::WaitGroup wg;
    base::Go(wg, [&] {
        auto w = c->Do(waiting, 5s);
        result.Send(w.ok() ? base::Error::New("served") : w.error());
    });
    kelvane::testing::WaitUntil([&] { return c->Waiting() > 0; });
    ASSERT_EQ(c->Waiting(), 1u);
    cancel();
    auto got = result.RecvFor(10s);
    ASSERT_TRUE(got.has_value()) << "the cancelled caller kept waiting";
    EXPECT_TRUE(base::Is(*got, base::ErrCanceled)) << got->Text();
    EXPECT_EQ(c->Waiting(), 0u);
    wg.Wait();
    // The held connection goes back to the pool and serves the next caller.
    ASSERT_TRUE((*hold)->ReadAll().ok());
    EXPECT_EQ(c->IdleConns(), 1u);
    auto next = c->Do(get("/hello"), 5s);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ((*next)->ReadAll().value_or(""), "hello\n");
    EXPECT_EQ(dial_.n->load(), 1);
}

TEST_F(PoolTest, IdleConnectionsExpire) {
    auto c = client({WithIdleTimeout(100ms)});
    auto r = c->Do(get("/hello"), 5s);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE((*r)->ReadAll().ok());
    EXPECT_EQ(c->IdleConns(), 1u);
    kelvane::testing::WaitUntil([&] { return c->OpenConns() == 0; });
    EXPECT_EQ(c->OpenConns(), 0u);
    auto again = c->Do(get("/hello"), 5s);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(dial_.n->load(), 2);
}

TEST_F(PoolTest, WaitersShareOneConnectionInTurn) {
    // More callers than connections: each freed connection is handed to a waiting caller, none is dialled anew.
    auto c = client({WithMaxConns(1), WithPoolWait(10s)});
    EXPECT_EQ(concurrentHellos(*c, 8, 5, 5s), 40);
    EXPECT_EQ(dial_.n->load(), 1);
    EXPECT_EQ(c->OpenConns(), 1u);
    EXPECT_EQ(c->IdleConns(), 1u);
}

TEST_F(PoolTest, ManyWaitersNeverLoseAHandOver) {
    // As the forwarding handler sees it: a hundred streams on a pool of five. A lost wake-up would leave a
    // caller waiting while connections sit idle, and its request would end in the pool-wait error.
    auto c = client({WithMaxConns(5), WithPoolWait(30s)});
    EXPECT_EQ(concurrentHellos(*c, 100, 20, 30s), 2000);
    EXPECT_LE(dial_.n->load(), 5);
}

TEST_F(PoolTest, MarkForCloseDropsTheConnection) {
    // A body still on the connection when marked: the connection is not reused.
    auto c = client({});
    auto r = c->Do(get("/big"), 5s);
    ASSERT_TRUE(r.ok());
    (*r)->MarkForClose();
    ASSERT_TRUE((*r)->ReadAll().ok());
    EXPECT_EQ(c->OpenConns(), 0u);
    auto again = c->Do(get("/hello"), 5s);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(dial_.n->load(), 2);
    // This answer came whole with its head: its connection went back to the pool in Do, at a message
    // boundary, and marking it afterwards leaves it there.
    EXPECT_EQ(c->IdleConns(), 1u);
    (*again)->MarkForClose();
    auto body = (*again)->ReadAll();
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, "hello\n");
    EXPECT_EQ(c->IdleConns(), 1u);
}

TEST_F(PoolTest, DeadPooledConnectionIsAReadError) {
    auto c = client({});
    auto r = c->Do(get("/hello"), 5s);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE((*r)->ReadAll().ok());
    ASSERT_EQ(c->IdleConns(), 1u);
    // The target goes away and comes back: the pooled connection is dead, a fresh one works.
    nginx_.Stop();
    nginx_.Start();
    auto dead = c->Do(get("/hello"), 5s);
    ASSERT_FALSE(dead.ok());
    const auto* op = base::As<net::OpError>(dead.error());
    ASSERT_NE(op, nullptr) << dead.error().Text();
    EXPECT_EQ(op->Op(), "read");
    EXPECT_EQ(op->Net(), "tcp");
    auto fresh = c->Do(get("/hello"), 5s);
    ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
    EXPECT_EQ((*fresh)->status, 200);
}

// A scripted target: accepts connections and does what script says with each.
class ScriptedTarget {
  public:
    explicit ScriptedTarget(const std::function<void(net::ConnPtr)>& script) {
        l_ = *net::ListenTCP("127.0.0.1:0");
        base::Go(wg_, [this, script] {
            for (;;) {
                auto c = l_->Accept();
                if (!c.ok()) {
                    return;
                }
                script(*c);
            }
        });
    }
    ~ScriptedTarget() {
        l_->Close();
        wg_.Wait();
    }
    [[nodiscard]] std::string Address() const { return l_->Address().String(); }

  private:
    net::ListenerPtr l_;
    base::WaitGroup wg_;
};

TEST(ClientErrorsTest, ClosedBeforeAnsweringAndHeadTimeout) {
    std::vector<net::ConnPtr> held;
    std::mutex mu;
    ScriptedTarget closer([](const net::ConnPtr& c) {
        char buf[4096];
        c->Read(buf, sizeof buf);
        c->Close();
    });
    auto c1 = Client::New({[&](ClientSettings& s) { s.address = closer.Address(); }});
    auto r1 = c1->Do(get("/"), 5s);
    ASSERT_FALSE(r1.ok());
    EXPECT_TRUE(base::Is(r1.error(), ErrConnectionClosed)) << r1.error().Text();

    ScriptedTarget silent([&](const net::ConnPtr& c) {
        std::lock_guard lock(mu);
        held.push_back(c);  // never answers
    });
    auto c2 = Client::New({[&](ClientSettings& s) { s.address = silent.Address(); }});
    auto r2 = c2->Do(get("/"), 100ms);
    ASSERT_FALSE(r2.ok());
    EXPECT_TRUE(net::IsTimeout(r2.error())) << r2.error().Text();
    EXPECT_EQ(c2->OpenConns(), 0u);

    auto refused = Client::New(
        {[&](ClientSettings& s) { s.address = "127.0.0.1:" + std::to_string(kelvane::testing::FreePort()); }});
    auto r3 = refused->Do(get("/"), 1s);
    ASSERT_FALSE(r3.ok());
    EXPECT_FALSE(net::IsTimeout(r3.error()));
    std::lock_guard lock(mu);
    for (auto& c : held) {
        c->Close();
    }
}

// Reads r to its end in pieces of an odd size, so that reads straddle what came with the head.
base::Result<std::string> readInPieces(ClientResponse& r) {
    std::string out;
    char buf[1000];
    for (;;) {
        auto got = r.Read(buf, sizeof buf);
        out.append(buf, got.n);
        if (got.err) {
            if (net::IsEOF(got.err)) {
                return out;
            }
            return got.err;
        }
    }
}

TEST(ClientErrorsTest, BodyFraming) {
    // The body is written in pieces after the head: declared length (twice on one connection), until the
    // connection ends, and a declared length the target does not keep.
    std::string data(70000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 23);
    }
    auto readHead = [](const net::ConnPtr& c) {
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            auto r = c->Read(buf, sizeof buf);
            in.append(buf, r.n);
            if (r.err) {
                return false;
            }
        }
        return true;
    };
    auto writeInPieces = [&](const net::ConnPtr& c, const std::string& head, std::size_t n) {
        net::WriteAll(*c, head + data.substr(0, 100));
        for (std::size_t at = 100; at < n; at += 30000) {
            net::WriteAll(*c, data.data() + at, std::min<std::size_t>(30000, n - at));
        }
    };
    struct row {
        const char* name;
        std::string head;
        std::size_t sent;
        int answers;  // per connection
        bool complete;
    };
    std::string len = std::to_string(data.size());
    std::vector<row> rows = {
        {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: " + len + "\r\n\r\n", data.size(), 2, true},
        {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", data.size(), 1, true},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: " + len + "\r\n\r\n", 50000, 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedTarget target([&](const net::ConnPtr& c) {
            for (int i = 0; i < row.answers && readHead(c); ++i) {
                writeInPieces(c, row.head, row.sent);
            }
            c->Close();
        });
        CountingDial dial;
        auto c = Client::New({[&](ClientSettings& s) { s.address = target.Address(); }, WithDial(dial.fn())});
        for (int i = 0; i < row.answers; ++i) {
            auto r = c->Do(get("/"), 5s);
            ASSERT_TRUE(r.ok()) << r.error().Text();
            auto body = readInPieces(**r);
            if (row.complete) {
                ASSERT_TRUE(body.ok()) << body.error().Text();
                EXPECT_TRUE(*body == data) << body->size();
            } else {
                ASSERT_FALSE(body.ok());
                EXPECT_TRUE(base::Is(body.error(), net::ErrUnexpectedEOF)) << body.error().Text();
            }
        }
        EXPECT_EQ(dial.n->load(), 1);
        // Only a complete answer of declared length leaves its connection for the next request.
        EXPECT_EQ(c->OpenConns(), row.answers > 1 ? 1u : 0u);
    }
}

TEST(ClientErrorsTest, StreamedRequestBodyIsChunked) {
    base::Chan<std::string> seen(1);
    ScriptedTarget echo([&](const net::ConnPtr& c) {
        std::string in;
        char buf[4096];
        while (in.find("0\r\n\r\n") == std::string::npos) {
            auto r = c->Read(buf, sizeof buf);
            in.append(buf, r.n);
            if (r.err) {
                break;
            }
        }
        seen.Send(in);
        net::WriteAll(*c, std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
    });
    struct src : net::Reader {
        int left = 2;
        net::IoResult Read(char* buf, std::size_t) override {
            if (left-- > 0) {
                buf[0] = 'x';
                return {1, {}};
            }
            return {0, net::ErrEOF};
        }
    };
    auto c = Client::New({[&](ClientSettings& s) { s.address = echo.Address(); }});
    ClientRequest req;
    req.method = "POST";
    req.target = "/up?q=1";
    req.header.Add("X-A", "1");
    req.header.Add("X-A", "2");
    req.bodyReader = std::make_shared<src>();
    req.contentLength = -1;
    auto r = c->Do(req, 5s);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    auto body = (*r)->ReadAll();
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, "abc");
    auto in = seen.RecvFor(5s);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->rfind("POST /up?q=1 HTTP/1.1\r\n", 0), 0u) << *in;
    EXPECT_NE(in->find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_NE(in->find("X-A: 1\r\nX-A: 2\r\n"), std::string::npos);
    EXPECT_NE(in->find(std::string("User-Agent: ") + kUserAgent), std::string::npos);
    EXPECT_NE(in->find("\r\n\r\n1\r\nx\r\n1\r\nx\r\n0\r\n\r\n"), std::string::npos);
}

TEST(ClientErrorsTest, TlsOfItsOwnWithoutVerification) {
    // A target with a certificate nobody trusts: the target client does not verify it.
    kelvane::testing::TestCA ca;
    auto leaf = ca.IssueLocalServer();
    net::TlsConfig cfg;
    cfg.certificates.push_back(leaf.AsCertificate());
    ScriptedTarget target([cfg](const net::ConnPtr& c) {
        auto t = net::TlsConn::Server(c, cfg);
        if (!t.ok() || (*t)->Handshake()) {
            c->Close();
            return;
        }
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            auto r = (*t)->Read(buf, sizeof buf);
            in.append(buf, r.n);
            if (r.err) {
                return;
            }
        }
        net::WriteAll(**t, std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret"));
        (*t)->Close();
    });
    auto c = Client::New({[&](ClientSettings& s) { s.address = target.Address(); }, WithTLS(true, "localhost")});
    auto r = c->Do(get("/"), 5s);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    auto body = (*r)->ReadAll();
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, "secret");
}

// One request as a scripted target reads it: the target of its request line, its body skipped by its declared
// length. False when the connection ended first.
bool readRequest(net::Conn& c, std::string& in, std::string* target) {
    char buf[4096];
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        auto r = c.Read(buf, sizeof buf);
        in.append(buf, r.n);
        if (r.err) {
            return false;
        }
    }
    std::string head = in.substr(0, end + 4);
    in.erase(0, end + 4);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
    }
    while (in.size() < length) {
        auto r = c.Read(buf, sizeof buf);
        in.append(buf, r.n);
        if (r.err) {
            return false;
        }
    }
    in.erase(0, length);
    auto sp = head.find(' ');
    *target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    return true;
}

// Answers every request with its own target as the body.
void answerWithTarget(net::Conn& c, std::string& in) {
    std::string target;
    while (readRequest(c, in, &target)) {
        net::WriteAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" + target);
    }
}

// Waits (generously) until n callers are queued for a connection.
bool waitForWaiters(Client& c, std::size_t n) {
    return kelvane::testing::WaitUntil([&] { return c.Waiting() >= n; });
}

TEST(ClientErrorsTest, ConnectionGoesBackInDoOnlyWithTheWholeBody) {
    // What the target writes first, and what it writes once the client has been looked at.
    struct row {
        const char* name;
        std::string first;
        std::string rest;
        std::size_t idleAfterDo;
        std::size_t openAfterRead;
        std::string body;
    };
    std::vector<row> rows = {
        {"whole body with the head", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", 1, 1, "hello"},
        {"part of the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "world", 0, 1, "helloworld"},
        {"head only", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "helloworld", 0, 1, "helloworld"},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", "", 1, 1, ""},
        {"target closes", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", "", 0, 0, "hello"},
        {"bytes past the body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloXX", "", 0, 0, "hello"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        base::Chan<int> more(1);
        ScriptedTarget target([&](const net::ConnPtr& c) {
            std::string in, path;
            if (readRequest(*c, in, &path)) {
                net::WriteAll(*c, row.first);
                if (!row.rest.empty() && more.RecvFor(10s)) {
                    net::WriteAll(*c, row.rest);
                }
                readRequest(*c, in, &path);  // until the client lets go
            }
            c->Close();
        });
        auto c = Client::New({[&](ClientSettings& s) { s.address = target.Address(); }});
        auto r = c->Do(get("/"), 5s);
        ASSERT_TRUE(r.ok()) << r.error().Text();
        EXPECT_EQ(c->IdleConns(), row.idleAfterDo);
        EXPECT_EQ(c->OpenConns(), row.idleAfterDo + (row.rest.empty() ? 0 : 1));
        more.Send(1);
        auto body = readInPieces(**r);
        ASSERT_TRUE(body.ok()) << body.error().Text();
        EXPECT_EQ(*body, row.body);
        r->reset();
        EXPECT_EQ(c->OpenConns(), row.openAfterRead);
        EXPECT_EQ(c->IdleConns(), row.openAfterRead);
        c->Close();
    }
}

TEST(ClientErrorsTest, AnswerFieldNamesAreCanonicalWhateverTheirCase) {
    // Names the parser knows and names it does not, in any case, come out in one canonical form; repeated
    // fields keep their order under one key.
    ScriptedTarget target([](const net::ConnPtr& c) {
        std::string in, path;
        while (readRequest(*c, in, &path)) {
            net::WriteAll(*c, std::string("HTTP/1.1 200 OK\r\ncontent-LENGTH: 2\r\neTaG: \"v\"\r\n"
                                          "WWW-authenticate: b\r\nx-custom-THING: 1\r\nSet-Cookie: a=1\r\n"
                                          "set-cookie: b=2\r\n\r\nok"));
        }
    });
    auto c = Client::New({[&](ClientSettings& s) { s.address = target.Address(); }});
    auto r = c->Do(get("/"), 5s);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const http::Header::Map want = {
        {"Content-Length", {"2"}},      {"Etag", {"\"v\""}}, {"Www-Authenticate", {"b"}}, {"X-Custom-Thing", {"1"}},
        {"Set-Cookie", {"a=1", "b=2"}},
    };
    EXPECT_EQ((*r)->header.raw(), want);
    EXPECT_EQ((*r)->ReadAll().value_or("read failed"), "ok");
    c->Close();
}

TEST(ClientErrorsTest, EachAnswerOnAConnectionIsParsedAfresh) {
    // One connection serves answers of every framing in turn; the parse of one must leave nothing behind for
    // the next: no field, no HEAD rule, no interim head, no chunked state, nor a head larger than usual.
    std::string bigHead = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    for (int i = 0; i < 200; ++i) {
        bigHead += "X-Big-" + std::to_string(i) + ": " + std::string(60, static_cast<char>('a' + i % 26)) + "\r\n";
    }
    bigHead += "\r\nok";
    const std::map<std::string, std::string> answers = {
        {"/chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-First: 1\r\n\r\n"
         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
        {"/head", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nX-Second: 2\r\n\r\n"},
        {"/interim",
         "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nabc"},
        {"/big", bigHead},
        {"/plain", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlast"},
    };
    ScriptedTarget target([&](const net::ConnPtr& c) {
        std::string in, path;
        while (readRequest(*c, in, &path)) {
            auto a = answers.find(path);
            net::WriteAll(*c, a == answers.end() ? std::string("HTTP/1.1 404 Not Found\r\n\r\n") : a->second);
        }
        c->Close();
    });
    struct row {
        const char* method;
        const char* target;
        int status;
        std::string body;
        std::vector<std::string> fields;  // of the X- fields, the ones this answer has
        std::int64_t contentLength;
    };
    std::vector<std::string> many;
    many.reserve(200);
    for (int i = 0; i < 200; ++i) {
        many.push_back("X-Big-" + std::to_string(i));
    }
    const std::vector<row> rows = {
        {"GET", "/chunked", 200, "hello world", {"X-First"}, -1},
        {"HEAD", "/head", 200, "", {"X-Second"}, 7},
        {"GET", "/interim", 201, "abc", {}, 3},
        {"GET", "/big", 200, "ok", many, 2},
        {"GET", "/plain", 200, "last", {}, 4},
        {"GET", "/chunked", 200, "hello world", {"X-First"}, -1},
    };
    CountingDial dial;
    auto c = Client::New({[&](ClientSettings& s) { s.address = target.Address(); }, WithDial(dial.fn())});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        ClientRequest req = get(row.target);
        req.method = row.method;
        auto r = c->Do(req, 5s);
        ASSERT_TRUE(r.ok()) << r.error().Text();
        EXPECT_EQ((*r)->status, row.status);
        EXPECT_EQ((*r)->contentLength, row.contentLength);
        std::vector<std::string> fields;
        for (const auto& [name, values] : (*r)->header) {
            if (name.rfind("X-", 0) == 0) {
                fields.push_back(name);
            }
        }
        std::vector<std::string> want = row.fields;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(fields, want);
        auto body = readInPieces(**r);
        ASSERT_TRUE(body.ok()) << body.error().Text();
        EXPECT_EQ(*body, row.body);
    }
    EXPECT_EQ(dial.n->load(), 1);
    EXPECT_EQ(c->OpenConns(), 1u);
}

// One pooled connection, held by an answer whose body is late (its last bytes once go says so); callers queue
// behind it. The target answers every other request with its path as the body and records the paths in order.
struct heldPool {
    std::mutex mu;
    std::vector<std::string> seen;
    base::Chan<int> go{1};
    ScriptedTarget target{[this](const net::ConnPtr& conn) {
        std::string in, path;
        while (readRequest(*conn, in, &path)) {
            {
                std::lock_guard lock(mu);
                seen.push_back(path);
            }
            if (path == "/hold") {
                net::WriteAll(*conn, std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nho"));
                go.RecvFor(10s);
                net::WriteAll(*conn, std::string("ld"));
                continue;
            }
            net::WriteAll(*conn,
                          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path);
        }
        conn->Close();
    }};
    CountingDial dial;
    ClientPtr c = Client::New({[this](ClientSettings& s) { s.address = target.Address(); }, WithDial(dial.fn()),
                               WithMaxConns(1), WithPoolWait(20s)});
    base::Result<ClientResponsePtr> hold = c->Do(get("/hold"), 5s);

    std::vector<std::string> Seen() {
        std::lock_guard lock(mu);
        return seen;
    }
};

TEST(ClientErrorsTest, HandOversWithTheRequestWrittenKeepOrderAndCap) {
    // One connection, held by an answer whose body is late; five callers queue behind it, the third with a
    // streamed body (it writes its own request). Each must get its own answer, in arrival order, on that one
    // connection.
    heldPool p;
    ASSERT_TRUE(p.hold.ok()) << p.hold.error().Text();
    auto& c = p.c;
    auto& hold = p.hold;

    struct oneByte : net::Reader {
        bool sent = false;
        net::IoResult Read(char* buf, std::size_t) override {
            if (sent) {
                return {0, net::ErrEOF};
            }
            sent = true;
            buf[0] = 'x';
            return {1, {}};
        }
    };
    constexpr int kWaiters = 5;
    std::vector<std::string> got(kWaiters);
    base::WaitGroup wg;
    for (int i = 0; i < kWaiters; ++i) {
        base::Go(wg, [&, i] {
            ClientRequest req = get("/" + std::to_string(i));
            if (i == 2) {
                req.method = "POST";
                req.bodyReader = std::make_shared<oneByte>();
                req.contentLength = 1;
            }
            auto r = c->Do(req, 10s);
            got[i] = r.ok() ? (*r)->ReadAll().value_or("read failed") : r.error().Text();
        });
        ASSERT_TRUE(waitForWaiters(*c, static_cast<std::size_t>(i) + 1));
    }
    EXPECT_EQ(c->OpenConns(), 1u);
    p.go.Send(1);
    auto body = (*hold)->ReadAll();
    ASSERT_TRUE(body.ok()) << body.error().Text();
    EXPECT_EQ(*body, "hold");
    wg.Wait();
    for (int i = 0; i < kWaiters; ++i) {
        EXPECT_EQ(got[i], "/" + std::to_string(i));
    }
    EXPECT_EQ(p.Seen(), (std::vector<std::string>{"/hold", "/0", "/1", "/2", "/3", "/4"}));
    EXPECT_EQ(p.dial.n->load(), 1);
    EXPECT_EQ(c->OpenConns(), 1u);
    hold->reset();
    c->Close();
}

TEST(ClientErrorsTest, ReservedWaitersQueueInTurnWithTheCallersOfDo) {
    // One connection, held by an answer whose body is late. Callers of Do (on tasks) and of Reserve (no task:
    // their functions start the exchange) queue behind it in turn; one reserved waiter's context ends while it
    // waits. Each of the others gets its own answer in arrival order on that one connection.
    heldPool p;
    ASSERT_TRUE(p.hold.ok()) << p.hold.error().Text();
    auto& c = p.c;
    auto& hold = p.hold;

    constexpr int kWaiters = 5;
    constexpr int kCancelled = 3;
    std::vector<ClientRequest> reqs;
    reqs.reserve(kWaiters);
    for (int i = 0; i < kWaiters; ++i) {
        reqs.push_back(get("/" + std::to_string(i)));
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    reqs[kCancelled].ctx = ctx;
    base::Chan<std::pair<int, base::Result<std::string>>> results(kWaiters);
    auto finish = [&](int i, base::Result<ClientResponsePtr> r) {
        results.Send({i, r.ok() ? (*r)->ReadAll() : base::Result<std::string>(r.error())});
    };
    base::WaitGroup wg;
    for (int i = 0; i < kWaiters; ++i) {
        if (i % 2 == 0) {
            base::Go(wg, [&, i] { finish(i, c->Do(reqs[i], 10s)); });
        } else {
            auto now = c->Reserve(reqs[i], [&, i](Client::Reservation r) {
                auto held = std::make_shared<Client::Reservation>(std::move(r));
                base::Go([&, i, held] { finish(i, c->Do(reqs[i], 10s, std::move(*held))); });
            });
            ASSERT_FALSE(now.has_value()) << i << " was not queued";
        }
        ASSERT_TRUE(waitForWaiters(*c, static_cast<std::size_t>(i) + 1));
    }
    cancel();
    auto first = results.RecvFor(10s);
    ASSERT_TRUE(first.has_value()) << "the cancelled waiter kept waiting";
    EXPECT_EQ(first->first, kCancelled);
    ASSERT_FALSE(first->second.ok());
    EXPECT_TRUE(base::Is(first->second.error(), base::ErrCanceled)) << first->second.error().Text();
    EXPECT_EQ(c->Waiting(), static_cast<std::size_t>(kWaiters - 1));
    EXPECT_EQ(c->OpenConns(), 1u);

    p.go.Send(1);
    ASSERT_EQ((*hold)->ReadAll().value_or("read failed"), "hold");
    for (int n = 0; n < kWaiters - 1; ++n) {
        auto r = results.RecvFor(10s);
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->second.ok()) << r->first << ": " << r->second.error().Text();
        EXPECT_EQ(*r->second, "/" + std::to_string(r->first));
    }
    wg.Wait();
    EXPECT_EQ(p.Seen(), (std::vector<std::string>{"/hold", "/0", "/1", "/2", "/4"}));
    EXPECT_EQ(p.dial.n->load(), 1);

    // With a connection idle, Reserve takes it at once (and its function never runs); unused, it goes back.
    ASSERT_EQ(c->IdleConns(), 1u);
    {
        auto now = c->Reserve(get("/x"), [](Client::Reservation) { ADD_FAILURE() << "queued"; });
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(c->IdleConns(), 0u);
    }
    EXPECT_EQ(c->IdleConns(), 1u);
    EXPECT_EQ(c->OpenConns(), 1u);
    hold->reset();
    c->Close();
}

TEST(ClientErrorsTest, ReservedWaitEndsWithTheErrorsOfDo) {
    ScriptedTarget target([](const net::ConnPtr& c) {
        std::string in, path;
        while (readRequest(*c, in, &path)) {
            net::WriteAll(*c, std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nx"));
        }
    });
    struct Case {
        const char* name;
        std::chrono::nanoseconds poolWait;
        bool closeClient;
        std::function<void(const base::Error&)> check;
    };
    const Case cases[] = {
        {"pool wait passes", 50ms, false,
         [&](const base::Error& e) {
             EXPECT_NE(base::As<PoolWaitError>(e), nullptr) << e.Text();
             EXPECT_EQ(e.Text(), "http1: no free connection to " + target.Address() + " within 50ms");
         }},
        {"client closes", 20s, true,
         [](const base::Error& e) { EXPECT_TRUE(base::Is(e, ErrClientClosed)) << e.Text(); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = Client::New(
            {[&](ClientSettings& s) { s.address = target.Address(); }, WithMaxConns(1), WithPoolWait(tc.poolWait)});
        auto hold = c->Do(get("/hold"), 5s);
        ASSERT_TRUE(hold.ok()) << hold.error().Text();
        EXPECT_TRUE(c->MustWait());
        ClientRequest req = get("/late");
        base::Chan<base::Error> ended(1);
        auto now = c->Reserve(req, [&](Client::Reservation r) {
            auto held = std::make_shared<Client::Reservation>(std::move(r));
            base::Go([&, held] {
                auto res = c->Do(req, 5s, std::move(*held));
                ended.Send(res.ok() ? base::Error::New("served") : res.error());
            });
        });
        ASSERT_FALSE(now.has_value());
        if (tc.closeClient) {
            ASSERT_TRUE(waitForWaiters(*c, 1));
            c->Close();
        }
        auto err = ended.RecvFor(10s);
        ASSERT_TRUE(err.has_value()) << "the wait did not end";
        tc.check(*err);
        EXPECT_EQ(c->Waiting(), 0u);
        hold->reset();
        c->Close();
    }
}

// Passes through to a TCP connection; writes fail once failWrites is set.
class failingConn : public net::WrappedConn {
  public:
    failingConn(net::ConnPtr inner, std::shared_ptr<std::atomic<bool>> fail)
        : WrappedConn(std::move(inner)), fail_(std::move(fail)) {}
    net::IoResult Write(const char* buf, std::size_t len) override {
        if (fail_->load()) {
            return {0, ErrInjected};
        }
        return Inner()->Write(buf, len);
    }
    static inline const base::Error ErrInjected = base::Error::New("injected write failure");

  private:
    std::shared_ptr<std::atomic<bool>> fail_;
};

TEST(ClientErrorsTest, HandOverWithTheRequestWrittenOnABrokenConnection) {
    // The connection a waiter is handed breaks under the request written for it: the waiter fails as it would
    // have with its own write (a target that closed: the dead-connection read error the forwarding handler
    // repeats on a fresh connection; a failed write: that error), and the connection is not used again.
    struct row {
        const char* name;
        bool closeAfterHold;
        bool failWrites;
    };
    for (const row& row : {row{"target closed", true, false}, row{"write fails", false, true}}) {
        SCOPED_TRACE(row.name);
        base::Chan<int> go(1);
        ScriptedTarget target([&](const net::ConnPtr& c) {
            std::string in, path;
            if (!readRequest(*c, in, &path)) {
                c->Close();
                return;
            }
            if (path == "/hold") {
                net::WriteAll(*c, std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nho"));
                go.RecvFor(10s);
                net::WriteAll(*c, std::string("ld"));
                if (row.closeAfterHold) {
                    c->Close();
                    return;
                }
                answerWithTarget(*c, in);
            } else {
                net::WriteAll(*c,
                              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path);
                answerWithTarget(*c, in);
            }
            c->Close();
        });
        auto fail = std::make_shared<std::atomic<bool>>(false);
        auto dials = std::make_shared<std::atomic<int>>(0);
        auto c = Client::New(
            {[&](ClientSettings& s) { s.address = target.Address(); },
             WithDial([fail, dials](const base::Context& ctx, const std::string& addr) -> base::Result<net::ConnPtr> {
                 // Only the first connection fails its writes.
                 auto inner = net::DialTCPContext(ctx, addr, 5s);
                 if (!inner.ok()) {
                     return inner.error();
                 }
                 if (dials->fetch_add(1) > 0) {
                     return net::ConnPtr(*inner);
                 }
                 return net::ConnPtr(std::make_shared<failingConn>(*inner, fail));
             }),
             WithMaxConns(1), WithPoolWait(20s)});
        auto hold = c->Do(get("/hold"), 5s);
        ASSERT_TRUE(hold.ok()) << hold.error().Text();
        base::Chan<base::Error> waited(1);
        base::WaitGroup wg;
        base::Go(wg, [&] {
            auto r = c->Do(get("/next"), 10s);
            waited.Send(r.ok() ? base::Error::New("answered: " + (*r)->ReadAll().value_or("")) : r.error());
        });
        ASSERT_TRUE(waitForWaiters(*c, 1));
        fail->store(row.failWrites);
        go.Send(1);
        ASSERT_EQ((*hold)->ReadAll().value_or(""), "hold");
        auto err = waited.RecvFor(10s);
        ASSERT_TRUE(err);
        wg.Wait();
        if (row.failWrites) {
            EXPECT_TRUE(base::Is(*err, failingConn::ErrInjected)) << err->Text();
        } else {
            const auto* op = base::As<net::OpError>(*err);
            ASSERT_NE(op, nullptr) << err->Text();
            EXPECT_EQ(op->Op(), "read");
            EXPECT_EQ(op->Net(), "tcp");
            EXPECT_FALSE(net::IsTimeout(*err));
        }
        EXPECT_EQ(c->OpenConns(), 0u);
        // A fresh connection serves the repeat.
        auto again = c->Do(get("/next"), 5s);
        ASSERT_TRUE(again.ok()) << again.error().Text();
        EXPECT_EQ((*again)->ReadAll().value_or(""), "/next");
        EXPECT_EQ(dials->load(), 2);
        hold->reset();
        again->reset();
        c->Close();
    }
}

}  // namespace
}  // namespace kelvane::http1
