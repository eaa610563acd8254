// The whole data path without uplink management: the connector dials the test broker, serves HTTP/2 with the
// router and handlers on the tunnel, and requests entering the broker's front door reach real local targets
// (nginx, a WebSocket echo, a TCP echo) and come back.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/task.h"
#include "internal/proxy/proxy.h"
#include "internal/transport/broker/broker.h"
#include "internal/transport/connection/dialer.h"
#include "internal/transport/router/router.h"
#include "internal/transport/utils/utils.h"
#include "net/http2/server.h"
#include "net/tcp_conn.h"
#include "net/testing/certs.h"
#include "tests/handlers/harness.h"
#include "tests/peers/peers.h"
#include "tools/testbroker/test_broker.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

/// The request entry of the tunnel as the connection loop will run it, minus authorisation and admission:
/// the first path segment names the target, the router picks the handler.
class Entry : public http::Handler {
  public:
    explicit Entry(router::RouterPtr r) : router_(std::move(r)) {}
    void ServeHTTP(http::ResponseWriter& w, http::Request& req) override {
        auto name = utils::SplitTargetPath(req.url.Path()).first;
        auto h = router_->Handler(&req, name);
        if (!h.ok()) {
            w.WriteHeader(501);
            w.Write(h.error().Text());
            return;
        }
        (*h)->ServeHTTP(w, req);
    }

  private:
    router::RouterPtr router_;
};

base::Url url(const std::string& text) {
    auto u = base::Url::Parse(text);
    EXPECT_TRUE(u.ok()) << text;
    return u.ok() ? *u : base::Url();
}

std::string readHead(net::Conn& c) {
    std::string head;
    char ch;
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos && !c.Read(&ch, 1).err) {
        head.push_back(ch);
    }
    return head;
}

net::TcpConnPtr dial(const std::string& address) {
    auto c = net::DialTCP(address, 5s);
    EXPECT_TRUE(c.ok()) << address;
    if (!c.ok()) {
        return nullptr;
    }
    (*c)->SetDeadline(net::DeadlineIn(20s));
    return *c;
}

TEST(BrokerEndToEndTest, FrontDoorRequestsReachLocalTargetsThroughTheTunnel) {
    auto nginx = handlers_test::Nginx::Start();
    ASSERT_TRUE(nginx.ok()) << nginx.error().Text();
    auto wsEcho = peers::WebSocketEcho::Start();
    ASSERT_TRUE(wsEcho.ok());
    auto tcpEcho = peers::StartTcpEcho();
    ASSERT_TRUE(tcpEcho.ok());

    testing::TestCA ca;
    auto serverTLS = std::make_shared<net::TlsConfig>();
    serverTLS->certificates.push_back(ca.IssueLocalServer().AsCertificate());
    testbroker::Config cfg;
    cfg.tls = serverTLS;
    cfg.clientURL = "https://cloud.test/uplinks/e2e";
    cfg.token = "cloud-token";
    cfg.pingInterval = 50ms;
    cfg.tcpFronts = {{"echo", "127.0.0.1:0"}};
    cfg.log = [](const std::string&) {};
    auto broker = testbroker::TestBroker::Start(cfg);
    ASSERT_TRUE(broker.ok()) << broker.error().Text();

    std::string brokerPort = (*broker)->ListenAddress().substr((*broker)->ListenAddress().rfind(':') + 1);
    auto tls = std::make_shared<net::TlsConfig>();
    tls->rootCAs = ca.Pool();
    auto direct = std::make_shared<proxy::ProxyDialer>(
        std::vector<proxy::Option>{proxy::WithDiscovery(proxy::NewEnvironmentDiscovery({}))});
    auto tunnel =
        broker::DialVideoBroker(url("https://localhost:" + brokerPort), tls, {broker::WithProxyDialer(direct)});
    ASSERT_TRUE(tunnel.ok()) << tunnel.error().Text();
    EXPECT_EQ(tunnel->clientURL, "https://cloud.test/uplinks/e2e");

    std::map<std::string, base::Url> targets{
        {"kxm", url("http://" + (*nginx)->Address())},
        {"ws", url("http://" + (*wsEcho)->Address())},
        {"echo", url("http://" + (*tcpEcho)->Address())},
    };
    auto entry = std::make_shared<Entry>(router::NewRouter(connection::NewUnlimitedDialer(), targets));
    base::WaitGroup served;
    base::Go(served, [conn = tunnel->conn, entry] { http2::ServeConn(conn, entry); });
    ASSERT_TRUE((*broker)->WaitTunnel(10s));
    std::string front = (*broker)->FrontAddress();

    {
        auto c = dial(front);
        net::WriteAll(*c, "GET /kxm/index.html HTTP/1.1\r\nHost: front\r\n\r\n");
        std::string answer = handlers_test::ReadAll(*c);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "<html>recorder</html>\n");
    }
    {
        // The token the front door added went through the tunnel; the router set the target's Host.
        auto c = dial(front);
        net::WriteAll(*c, "GET /kxm/headers HTTP/1.1\r\nHost: front\r\n\r\n");
        std::string answer = handlers_test::ReadAll(*c);
        EXPECT_NE(answer.find("auth=[Bearer cloud-token]"), std::string::npos) << answer;
        EXPECT_NE(answer.find("host=[" + (*nginx)->Address() + "]"), std::string::npos) << answer;
    }
    {
        auto c = dial(front);
        net::WriteAll(*c, "GET /kxm/1k.bin HTTP/1.1\r\nHost: front\r\n\r\n");
        std::string answer = handlers_test::ReadAll(*c);
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), std::string(1024, 'k'));
    }
    {
        const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
        auto c = dial(front);
        net::WriteAll(*c,
                      "GET /ws/chat HTTP/1.1\r\nHost: front\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: " +
                          key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string head = readHead(*c);
        ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
        EXPECT_NE(head.find("Sec-WebSocket-Accept: " + peers::WebSocketAccept(key) + "\r\n"), std::string::npos)
            << head;
        ASSERT_FALSE(peers::WriteFrame(*c, peers::Frame{true, 1, "hello through the tunnel"}, true));
        auto frame = peers::ReadFrame(*c);
        ASSERT_TRUE(frame.ok()) << frame.error().Text();
        EXPECT_EQ(frame->payload, "hello through the tunnel");
    }
    {
        auto c = dial((*broker)->TcpFrontAddress("echo"));
        std::string data(100000, 'x');
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<char>('a' + i % 26);
        }
        // No half-close before everything is back: the CONNECT handler ends the stream when either direction
        // ends, so an early end of our side would cut the echo short.
        base::WaitGroup writer;
        base::Go(writer, [c, &data] { net::WriteAll(*c, data); });
        std::string back(data.size(), '\0');
        EXPECT_FALSE(net::ReadFull(*c, back.data(), back.size()).err);
        EXPECT_TRUE(back == data);
        writer.Wait();
    }

    // The broker going away ends the HTTP/2 server on the tunnel.
    (*broker)->Stop();
    served.Wait();
    EXPECT_TRUE(tunnel->conn->IsClosed());
}

}  // namespace
}  // namespace kelvane
