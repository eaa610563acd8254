// A fail-count sweep over the CONNECT exchange with a web proxy: every read and write of the proxy connection
// fails once in turn.

#include <gtest/gtest.h>

#include <string>

#include "internal/proxy/proxy.h"
#include "net/testing/fault_sweep.h"
#include "net/testing/leak_check.h"
#include "net/testing/memory_conn.h"

namespace kelvane::proxy {
namespace {

using namespace std::chrono_literals;

// Hands out one prepared connection as the hop to the proxy.
class fixedDialer : public ContextDialer {
  public:
    explicit fixedDialer(net::ConnPtr conn) : conn_(std::move(conn)) {}
    base::Result<net::ConnPtr> Dial(std::string_view, std::string_view) const override { return conn_; }

  private:
    net::ConnPtr conn_;
};

TEST(ConnectFaults, EveryFailurePointFailsTheDialAndClosesTheConnection) {
    testing::LeakCheck leaks;
    testing::SweepHeadExchangeFaults(
        [](const net::MemoryConnPtr& peer) {
            testing::ServeHeadExchange(peer, "CONNECT target.test:443 HTTP/1.1",
                                       "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\ntunnel");
        },
        [](const net::MemoryConnPtr& ours) {
            webProxy proxy("proxy.test:3128", std::make_shared<fixedDialer>(ours), 5s, kDefaultHeadLimit);
            return proxy.Dial("tcp", "target.test:443");
        },
        [](const net::ConnPtr& tunnel) {
            // The bytes behind the answer head belong to the tunnel.
            std::string got(6, '\0');
            EXPECT_FALSE(net::ReadFull(*tunnel, got.data(), got.size()).err);
            EXPECT_EQ(got, "tunnel");
            tunnel->Close();
        });
}

}  // namespace
}  // namespace kelvane::proxy
