// A fail-count sweep over the broker upgrade: every read and write of the broker connection fails once in turn.

#include <gtest/gtest.h>

#include <string>

#include "internal/transport/broker/broker.h"
#include "net/testing/fault_sweep.h"
#include "net/testing/leak_check.h"
#include "net/testing/memory_conn.h"

namespace kelvane::broker {
namespace {

using namespace std::chrono_literals;

TEST(UpgradeFaults, EveryFailurePointFailsTheUpgradeAndClosesTheConnection) {
    testing::LeakCheck leaks;
    auto endpoint = base::Url::Parse("https://broker.test:8443/tunnel");
    ASSERT_TRUE(endpoint.ok());
    Settings settings;
    settings.handshakeTimeout = 5s;
    testing::SweepHeadExchangeFaults(
        [](const net::MemoryConnPtr& peer) {
            // The client URL, and the first bytes of the broker's HTTP/2 preface behind the head.
            testing::ServeHeadExchange(peer, "GET / HTTP/1.1",
                                       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c-reverse\r\n"
                                       "Connection: Upgrade\r\nVideo-Broker-Connection-Url: https://cloud.test/c/1\r\n"
                                       "\r\nPRI");
        },
        [&](const net::MemoryConnPtr& ours) { return upgradeTunnel(ours, *endpoint, settings); },
        [](const Tunnel& tunnel) {
            EXPECT_EQ(tunnel.clientURL, "https://cloud.test/c/1");
            std::string got(3, '\0');
            EXPECT_FALSE(net::ReadFull(*tunnel.conn, got.data(), got.size()).err);
            EXPECT_EQ(got, "PRI");
            tunnel.conn->Close();
        });
}

}  // namespace
}  // namespace kelvane::broker
