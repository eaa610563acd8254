// Fail-count sweeps over the TLS handshake: every read and every write of either side fails once in turn.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "net/testing/certs.h"
#include "net/testing/fault_sweep.h"
#include "net/testing/leak_check.h"
#include "net/testing/memory_conn.h"
#include "net/tls_conn.h"

namespace kelvane::net {
namespace {

using namespace std::chrono_literals;
using testing::FaultOp;

// Generous: a handshake over memory takes milliseconds; this only turns a hang into a failure.
constexpr auto kHangLimit = 20s;

TEST(TlsHandshakeFaults, EveryFailurePointEndsBothSidesWithAnError) {
    testing::LeakCheck leaks;
    testing::TestCA ca;
    auto leaf = ca.IssueLocalServer();
    for (std::uint16_t version : {kTLS12, kTLS13}) {
        for (bool onClient : {true, false}) {
            for (FaultOp op : {FaultOp::Read, FaultOp::Write}) {
                const std::string where = std::string(TlsVersionName(version)) + (onClient ? " client " : " server ") +
                                          testing::FaultOpName(op);
                int hit = testing::SweepFailurePoints([&](int n) {
                    SCOPED_TRACE(where + " #" + std::to_string(n));
                    auto [a, b] = NewMemoryConnPair();
                    MemoryConn& faulty = onClient ? *a : *b;
                    testing::InjectFault(faulty, op, n);
                    TlsConfig sc;
                    sc.certificates = {leaf.AsCertificate()};
                    sc.handshakeTimeout = 5s;
                    TlsConfig cc;
                    cc.serverName = "localhost";
                    cc.rootCAs = ca.Pool();
                    cc.maxVersion = version;
                    cc.handshakeTimeout = 5s;
                    auto s = TlsConn::Server(b, sc);
                    auto c = TlsConn::Client(a, cc);
                    EXPECT_TRUE(s.ok() && c.ok());
                    if (!s.ok() || !c.ok()) {
                        return false;
                    }
                    TlsConnPtr server = *s, client = *c;
                    // A side that fails closes its connection, as every caller does, so that the other side
                    // ends too instead of waiting for its time-out.
                    auto run = [](const TlsConnPtr& conn) {
                        return std::async(std::launch::async, [conn] {
                            base::Error err = conn->Handshake();
                            if (err) {
                                conn->Close();
                            }
                            return err;
                        });
                    };
                    auto srv = run(server);
                    auto cli = run(client);
                    bool ended = srv.wait_for(kHangLimit) == std::future_status::ready &&
                                 cli.wait_for(kHangLimit) == std::future_status::ready;
                    EXPECT_TRUE(ended) << "a handshake hangs";
                    if (!ended) {
                        client->Close();
                        server->Close();
                        return false;
                    }
                    base::Error serverErr = srv.get(), clientErr = cli.get();
                    bool reached = testing::FaultReached(faulty, op, n);
                    if (!reached) {
                        EXPECT_FALSE(clientErr) << clientErr.Text();
                        EXPECT_FALSE(serverErr) << serverErr.Text();
                    } else {
                        const base::Error& mine = onClient ? clientErr : serverErr;
                        EXPECT_NE(mine.Text().find("injected fault"), std::string::npos) << mine.Text();
                        // The other side may have finished its part already (the last flight was written);
                        // it then learns of the failure on its first read.
                        const TlsConnPtr& other = onClient ? server : client;
                        if (!(onClient ? serverErr : clientErr)) {
                            char x;
                            EXPECT_TRUE(other->Read(&x, 1).err);
                        }
                    }
                    client->Close();
                    server->Close();
                    return reached;
                });
                EXPECT_GT(hit, 0) << where << ": the sweep hit no failure point";
            }
        }
    }
}

}  // namespace
}  // namespace kelvane::net
