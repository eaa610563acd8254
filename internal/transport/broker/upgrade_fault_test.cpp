// A fail-count sweep over the broker upgrade: every read and write of the broker connection fails once in turn.

#include <gtest/gtest.h>

#include <string>

#include "base/task.h"
#include "internal/transport/broker/broker.h"
#include "net/errors.h"
#include "net/testing/fault_sweep.h"
#include "net/testing/leak_check.h"
#include "net/testing/memory_conn.h"

namespace kelvane::broker {
namespace {

using namespace std::chrono_literals;
using testing::FaultOp;

// The broker's side: reads the upgrade request, switches protocols with a client URL and the first bytes of
// its HTTP/2 preface behind the head, then reads until the connection ends. Every read has a deadline, so a
// connection left open shows as a failed expectation and not as a hang.
void serveUpgrade(const net::MemoryConnPtr& conn) {
    conn->SetDeadline(net::DeadlineIn(10s));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (conn->Read(&c, 1).err) {
            return;
        }
        head += c;
    }
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET / HTTP/1.1");
    if (net::WriteAll(*conn,
                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c-reverse\r\nConnection: Upgrade\r\n"
                      "Video-Broker-Connection-Url: https://cloud.test/c/1\r\n\r\nPRI")
            .err) {
        return;
    }
    for (;;) {
        auto r = conn->Read(&c, 1);
        if (r.err) {
            EXPECT_FALSE(net::IsTimeout(r.err)) << "the broker connection was left open";
            return;
        }
    }
}

TEST(UpgradeFaults, EveryFailurePointFailsTheUpgradeAndClosesTheConnection) {
    testing::LeakCheck leaks;
    auto endpoint = base::Url::Parse("https://broker.test:8443/tunnel");
    ASSERT_TRUE(endpoint.ok());
    Settings settings;
    settings.handshakeTimeout = 5s;
    for (bool oneByte : {false, true}) {
        for (FaultOp op : {FaultOp::Read, FaultOp::Write}) {
            const std::string where = std::string(testing::FaultOpName(op)) + (oneByte ? " one-byte reads" : "");
            int hit = testing::SweepFailurePoints([&](int n) {
                SCOPED_TRACE(where + " #" + std::to_string(n));
                auto [ours, theirs] = net::NewMemoryConnPair();
                ours->SetOneByteReads(oneByte);
                testing::InjectFault(*ours, op, n);
                base::WaitGroup brokerSide;
                base::Go(brokerSide, [peer = theirs] { serveUpgrade(peer); });
                auto tunnel = upgradeTunnel(ours, *endpoint, settings);
                bool reached = testing::FaultReached(*ours, op, n);
                if (reached) {
                    EXPECT_FALSE(tunnel.ok());
                    if (!tunnel.ok()) {
                        EXPECT_NE(tunnel.error().Text().find("injected fault"), std::string::npos)
                            << tunnel.error().Text();
                    }
                } else {
                    EXPECT_TRUE(tunnel.ok()) << tunnel.error().Text();
                    if (tunnel.ok()) {
                        ours->FailNthRead(1 << 30);  // the fault lies beyond the upgrade: out of the tunnel's way
                        EXPECT_EQ(tunnel->clientURL, "https://cloud.test/c/1");
                        // The bytes behind the answer head are the start of the broker's preface.
                        std::string got(3, '\0');
                        EXPECT_FALSE(net::ReadFull(*tunnel->conn, got.data(), got.size()).err);
                        EXPECT_EQ(got, "PRI");
                        tunnel->conn->Close();
                    }
                }
                // A failed upgrade has closed the connection itself, so the broker's side ends without our help.
                brokerSide.Wait();
                ours->Close();
                return reached;
            });
            EXPECT_GT(hit, 0) << where;
        }
    }
}

}  // namespace
}  // namespace kelvane::broker
