#include "tools/testbroker/test_broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/task.h"
#include "net/errors.h"
#include "net/http2/server.h"
#include "net/tcp_conn.h"

namespace kelvane::testbroker {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUpgrade =
    "GET / HTTP/1.1\r\nHost: broker\r\nUpgrade: h2c-reverse\r\nConnection: Upgrade\r\nAccept: */*\r\n"
    "Referer: https://broker/\r\nOrigin: https://broker/\r\n\r\n";

// Reads up to and including the empty line, byte by byte, so that the HTTP/2 bytes stay on the connection.
std::string readHead(net::Conn& c) {
    std::string head;
    char ch;
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
        auto r = c.Read(&ch, 1);
        if (r.err) {
            break;
        }
        head.push_back(ch);
    }
    return head;
}

std::string readAll(net::Conn& c) {
    std::string out;
    char buf[4096];
    while (true) {
        auto r = c.Read(buf, sizeof buf);
        out.append(buf, r.n);
        if (r.err) {
            return out;
        }
    }
}

Config quietConfig() {
    Config cfg;
    cfg.log = [](const std::string&) {};
    cfg.clientURL = "https://cloud.test/u/1";
    return cfg;
}

/// The connector side of a tunnel for the tests: dials the broker, upgrades, serves HTTP/2 with handler.
class Connector {
  public:
    Connector(TestBroker& broker, const http::HandlerPtr& handler) {
        auto c = net::DialTCP(broker.ListenAddress(), 5s);
        EXPECT_TRUE(c.ok());
        conn_ = *c;
        conn_->SetDeadline(net::DeadlineIn(10s));
        net::WriteAll(*conn_, kUpgrade);
        head_ = readHead(*conn_);
        conn_->SetDeadline(net::NoDeadline());
        if (head_.rfind("HTTP/1.1 101", 0) == 0) {
            base::Go(done_, [this, handler] { http2::ServeConn(conn_, handler); });
        }
    }
    ~Connector() {
        conn_->Close();
        done_.Wait();
    }
    [[nodiscard]] const std::string& Head() const { return head_; }

  private:
    net::TcpConnPtr conn_;
    std::string head_;
    base::WaitGroup done_;
};

/// Echoes what it was asked: plain requests get their method, path, Authorization and body back; CONNECT
/// streams are taken over and echo their bytes, a websocket one after answering with a fixed accept value.
class EchoHandler : public http::Handler {
  public:
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        if (r.method == "CONNECT") {
            connects_++;
            lastConnection_ = r.header.Get("Connection");
            lastPath_ = r.url.Path();
            lastKey_ = r.header.Get("Sec-Websocket-Key");
            lastVersion_ = r.header.Get("Sec-Websocket-Version");
            lastAuth_ = r.header.Get("Authorization");
            if (r.header.Get("Upgrade") == "websocket" || r.header.Values("Upgrade").size() > 1) {
                w.GetHeader().Set("Sec-Websocket-Accept", "accept-for-" + lastKey_);
            }
            w.WriteHeader(200);
            w.Flush();
            auto s = w.Hijack();
            if (!s.ok()) {
                return;
            }
            char buf[4096];
            while (true) {
                auto rd = (*s)->Read(buf, sizeof buf);
                if (rd.n > 0) {
                    net::WriteAll(**s, buf, rd.n);
                }
                if (rd.err) {
                    break;
                }
            }
            (*s)->Close();
            return;
        }
        std::string body;
        char buf[4096];
        while (true) {
            auto rd = r.body->Read(buf, sizeof buf);
            body.append(buf, rd.n);
            if (rd.err) {
                break;
            }
        }
        w.GetHeader().Set("Content-Type", "text/plain");
        w.WriteHeader(201);
        w.Write(r.method + " " + r.url.RequestURI() + " auth=" + r.header.Get("Authorization") + " body=" + body);
    }
    std::atomic<int> connects_{0};
    std::string lastConnection_, lastPath_, lastKey_, lastVersion_, lastAuth_;
};

std::string frontExchange(const std::string& address, const std::string& request) {
    auto c = net::DialTCP(address, 5s);
    if (!c.ok()) {
        return "dial failed: " + c.error().Text();
    }
    (*c)->SetDeadline(net::DeadlineIn(10s));
    net::WriteAll(**c, request);
    return readAll(**c);
}

TEST(TestBrokerTest, RefusesOnlyWrongMethodTargetOrUpgrade) {
    struct Case {
        const char* name;
        std::string request;
        bool refused;
    };
    const Case cases[] = {
        {"post", "POST / HTTP/1.1\r\nHost: b\r\nUpgrade: h2c-reverse\r\nConnection: Upgrade\r\n\r\n", true},
        {"path", "GET /tunnel HTTP/1.1\r\nHost: b\r\nUpgrade: h2c-reverse\r\nConnection: Upgrade\r\n\r\n", true},
        {"no upgrade", "GET / HTTP/1.1\r\nHost: b\r\nConnection: Upgrade\r\n\r\n", true},
        {"no referer or origin", "GET / HTTP/1.1\r\nHost: b\r\nUpgrade: h2c-reverse\r\nConnection: Upgrade\r\n\r\n",
         false},
    };
    auto broker = TestBroker::Start(quietConfig());
    ASSERT_TRUE(broker.ok()) << broker.error().Text();
    for (const auto& tc : cases) {
        auto c = net::DialTCP((*broker)->ListenAddress(), 5s);
        ASSERT_TRUE(c.ok());
        (*c)->SetDeadline(net::DeadlineIn(10s));
        net::WriteAll(**c, tc.request);
        std::string head = readHead(**c);
        if (tc.refused) {
            EXPECT_EQ(head.rfind("HTTP/1.1 400", 0), 0u) << tc.name << ": " << head;
        } else {
            EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << tc.name << ": " << head;
            EXPECT_NE(head.find("video-broker-connection-url: https://cloud.test/u/1\r\n"), std::string::npos);
        }
    }
    EXPECT_TRUE((*broker)->WaitLog("upgrade request without Referer", 5s));
    EXPECT_TRUE((*broker)->WaitLog("upgrade request without Origin", 5s));
}

TEST(TestBrokerTest, FrontDoorCarriesRequestsThroughTheTunnel) {
    auto cfg = quietConfig();
    cfg.token = "tok123";
    auto broker = TestBroker::Start(cfg);
    ASSERT_TRUE(broker.ok());
    auto handler = std::make_shared<EchoHandler>();
    Connector connector(**broker, handler);
    ASSERT_EQ(connector.Head().rfind("HTTP/1.1 101", 0), 0u) << connector.Head();
    ASSERT_TRUE((*broker)->WaitTunnel(5s));

    struct Case {
        const char* name;
        std::string request;
        std::string want;
    };
    const Case cases[] = {
        {"get gets the token", "GET /kxm/a?x=1 HTTP/1.1\r\nHost: front\r\n\r\n",
         "GET /kxm/a?x=1 auth=Bearer tok123 body="},
        {"own credentials stay",
         "POST /kxm/p HTTP/1.1\r\nHost: front\r\nAuthorization: Bearer mine\r\nContent-Length: 5\r\n\r\nhello",
         "POST /kxm/p auth=Bearer mine body=hello"},
        {"chunked body",
         "PUT /kxm/c HTTP/1.1\r\nHost: front\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
         "PUT /kxm/c auth=Bearer tok123 body=abcdefg"},
    };
    for (const auto& tc : cases) {
        std::string answer = frontExchange((*broker)->FrontAddress(), tc.request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << tc.name << ": " << answer;
        EXPECT_NE(answer.find("Content-Type: text/plain\r\n"), std::string::npos) << tc.name;
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), tc.want) << tc.name;
    }
}

TEST(TestBrokerTest, WebSocketAndTcpBecomeExtendedConnects) {
    auto cfg = quietConfig();
    cfg.token = "tok";
    cfg.tcpFronts = {{"cam", "127.0.0.1:0"}};
    auto broker = TestBroker::Start(cfg);
    ASSERT_TRUE(broker.ok());
    EXPECT_NE((*broker)->ReadyLine().find(" tcp-front cam=127.0.0.1:"), std::string::npos);
    auto handler = std::make_shared<EchoHandler>();
    Connector connector(**broker, handler);
    ASSERT_TRUE((*broker)->WaitTunnel(5s));

    {
        auto c = net::DialTCP((*broker)->FrontAddress(), 5s);
        ASSERT_TRUE(c.ok());
        (*c)->SetDeadline(net::DeadlineIn(10s));
        net::WriteAll(**c,
                      "GET /kxm/ws HTTP/1.1\r\nHost: front\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string head = readHead(**c);
        EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
        EXPECT_NE(head.find("Sec-WebSocket-Accept: accept-for-dGhlIHNhbXBsZQ==\r\n"), std::string::npos) << head;
        net::WriteAll(**c, "frame");
        char buf[5];
        ASSERT_FALSE(net::ReadFull(**c, buf, sizeof buf).err);
        EXPECT_EQ(std::string(buf, 5), "frame");
        EXPECT_EQ(handler->lastKey_, "dGhlIHNhbXBsZQ==");
        EXPECT_EQ(handler->lastVersion_, "13");
        EXPECT_EQ(handler->lastPath_, "/kxm/ws");
    }
    {
        auto c = net::DialTCP((*broker)->TcpFrontAddress("cam"), 5s);
        ASSERT_TRUE(c.ok());
        (*c)->SetDeadline(net::DeadlineIn(10s));
        net::WriteAll(**c, "raw bytes");
        char buf[9];
        ASSERT_FALSE(net::ReadFull(**c, buf, sizeof buf).err);
        EXPECT_EQ(std::string(buf, 9), "raw bytes");
        EXPECT_EQ(handler->lastConnection_, "connect-tcp");
        EXPECT_EQ(handler->lastPath_, "/cam/");
        EXPECT_EQ(handler->lastAuth_, "Bearer tok");
    }
}

TEST(TestBrokerTest, MisbehavioursAndPings) {
    struct Case {
        const char* setting;
        const char* headStart;
        bool hasURL;
    };
    const Case cases[] = {
        {"status200", "HTTP/1.1 200", false},
        {"no-client-url", "HTTP/1.1 101", false},
        {"silent-after-upgrade", "HTTP/1.1 101", true},
    };
    for (const auto& tc : cases) {
        auto cfg = quietConfig();
        ASSERT_FALSE(ParseMisbehaviour(tc.setting, cfg));
        auto broker = TestBroker::Start(cfg);
        ASSERT_TRUE(broker.ok());
        auto c = net::DialTCP((*broker)->ListenAddress(), 5s);
        ASSERT_TRUE(c.ok());
        (*c)->SetDeadline(net::DeadlineIn(10s));
        net::WriteAll(**c, kUpgrade);
        std::string head = readHead(**c);
        EXPECT_EQ(head.rfind(tc.headStart, 0), 0u) << tc.setting << ": " << head;
        EXPECT_EQ(head.find("video-broker-connection-url") != std::string::npos, tc.hasURL) << tc.setting;
        (*c)->Close();
        EXPECT_TRUE((*broker)->WaitLog("closed by the peer", 5s)) << tc.setting;
    }
    Config bad;
    EXPECT_TRUE(ParseMisbehaviour("drop-after=x", bad));
    EXPECT_TRUE(ParseMisbehaviour("loud", bad));

    auto cfg = quietConfig();
    cfg.pingInterval = 10ms;
    ASSERT_FALSE(ParseMisbehaviour("drop-after=0.3", cfg));
    auto broker = TestBroker::Start(cfg);
    ASSERT_TRUE(broker.ok());
    {
        Connector connector(**broker, std::make_shared<EchoHandler>());
        ASSERT_TRUE((*broker)->WaitTunnel(5s));
        EXPECT_TRUE((*broker)->WaitLog("tunnel 1: dropping", 10s));
        EXPECT_TRUE((*broker)->WaitLog("tunnel 1: ended", 10s));
    }
    EXPECT_GT((*broker)->PingsAcked(), 0u);
}

TEST(TestBrokerTest, FrontDoorWithoutTunnelAnswers502AndStopEndsEverything) {
    auto broker = TestBroker::Start(quietConfig());
    ASSERT_TRUE(broker.ok());
    std::string answer = frontExchange((*broker)->FrontAddress(), "GET /kxm/ HTTP/1.1\r\nHost: f\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 502", 0), 0u) << answer;

    auto handler = std::make_shared<EchoHandler>();
    Connector connector(**broker, handler);
    ASSERT_TRUE((*broker)->WaitTunnel(5s));
    // A front connection that stays open must not keep Stop waiting.
    auto idle = net::DialTCP((*broker)->FrontAddress(), 5s);
    ASSERT_TRUE(idle.ok());
    (*broker)->Stop();
    (*idle)->SetDeadline(net::DeadlineIn(10s));
    char b;
    EXPECT_TRUE((*idle)->Read(&b, 1).err);
}

}  // namespace
}  // namespace kelvane::testbroker
