// A fail-count sweep over the CONNECT exchange with a web proxy: every read and write of the proxy connection
// fails once in turn.

#include <gtest/gtest.h>

#include <string>

#include "base/task.h"
#include "internal/proxy/proxy.h"
#include "net/errors.h"
#include "net/testing/fault_sweep.h"
#include "net/testing/leak_check.h"
#include "net/testing/memory_conn.h"

namespace kelvane::proxy {
namespace {

using namespace std::chrono_literals;
using testing::FaultOp;

// Hands out one prepared connection as the hop to the proxy.
class fixedDialer : public ContextDialer {
  public:
    explicit fixedDialer(net::ConnPtr conn) : conn_(std::move(conn)) {}
    base::Result<net::ConnPtr> Dial(std::string_view, std::string_view) const override { return conn_; }

  private:
    net::ConnPtr conn_;
};

// The proxy's side: reads the request head, answers 200 with a few tunnel bytes behind the head, then reads
// until the tunnel ends. Every read has a deadline, so a connection left open shows as a failed expectation
// and not as a hang.
void serveConnect(const net::MemoryConnPtr& conn) {
    conn->SetDeadline(net::DeadlineIn(10s));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (conn->Read(&c, 1).err) {
            return;
        }
        head += c;
    }
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "CONNECT target.test:443 HTTP/1.1");
    if (net::WriteAll(*conn, "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\ntunnel").err) {
        return;
    }
    for (;;) {
        auto r = conn->Read(&c, 1);
        if (r.err) {
            EXPECT_FALSE(net::IsTimeout(r.err)) << "the proxy connection was left open";
            return;
        }
    }
}

TEST(ConnectFaults, EveryFailurePointFailsTheDialAndClosesTheConnection) {
    testing::LeakCheck leaks;
    // One-byte reads put every byte of the answer head at a failure point of its own.
    for (bool oneByte : {false, true}) {
        for (FaultOp op : {FaultOp::Read, FaultOp::Write}) {
            const std::string where = std::string(testing::FaultOpName(op)) + (oneByte ? " one-byte reads" : "");
            int hit = testing::SweepFailurePoints([&](int n) {
                SCOPED_TRACE(where + " #" + std::to_string(n));
                auto [ours, theirs] = net::NewMemoryConnPair();
                ours->SetOneByteReads(oneByte);
                testing::InjectFault(*ours, op, n);
                base::WaitGroup proxySide;
                base::Go(proxySide, [peer = theirs] { serveConnect(peer); });
                webProxy proxy("proxy.test:3128", std::make_shared<fixedDialer>(ours), 5s, kDefaultHeadLimit);
                auto tunnel = proxy.Dial("tcp", "target.test:443");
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
                        ours->FailNthRead(1 << 30);  // the fault lies beyond the dial: out of the tunnel's way
                        // The bytes behind the answer head belong to the tunnel.
                        std::string got(6, '\0');
                        EXPECT_FALSE(net::ReadFull(**tunnel, got.data(), got.size()).err);
                        EXPECT_EQ(got, "tunnel");
                        (*tunnel)->Close();
                    }
                }
                // A failed dial has closed the connection itself, so the proxy's side ends without our help.
                proxySide.Wait();
                ours->Close();
                return reached;
            });
            EXPECT_GT(hit, 0) << where;
        }
    }
}

}  // namespace
}  // namespace kelvane::proxy
