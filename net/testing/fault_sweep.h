#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/task.h"
#include "net/errors.h"
#include "net/testing/memory_conn.h"

namespace kelvane::testing {

/// Which operation of a `MemoryConn` a sweep fails.
enum class FaultOp { Read, Write };

inline const char* FaultOpName(FaultOp op) { return op == FaultOp::Read ? "read" : "write"; }

/// Makes the n-th `op` on conn from now fail with an error reading "injected fault".
inline void InjectFault(net::MemoryConn& conn, FaultOp op, int n) {
    base::Error err = base::Error::New("injected fault");
    if (op == FaultOp::Read) {
        conn.FailNthRead(n, err);
    } else {
        conn.FailNthWrite(n, err);
    }
}

/// Whether conn made at least n operations of kind op, that is whether a fault injected at n (counted from the
/// connection's start) was reached.
inline bool FaultReached(const net::MemoryConn& conn, FaultOp op, int n) {
    return (op == FaultOp::Read ? conn.Reads() : conn.Writes()) >= n;
}

/// A fail-count sweep: runs `attempt(n)` for n = 1, 2, ... (the n-th operation fails) until an attempt
/// reports that its failure point was not reached, which means the operation ran to its end unhurt. Each
/// attempt checks its own outcome. Returns the number of failure points that were hit (0 when the first
/// attempt never reached its fault); a sweep that never ends within `limit` attempts fails the test.
inline int SweepFailurePoints(const std::function<bool(int n)>& attempt, int limit = 2000) {
    for (int n = 1; n <= limit; ++n) {
        if (!attempt(n) || ::testing::Test::HasFatalFailure()) {
            return n - 1;
        }
    }
    ADD_FAILURE() << "the operation still reached its failure point after " << limit << " attempts";
    return limit;
}

/// The peer's side of a head exchange: reads a request head and checks its first line, writes `answer`, then
/// reads until the connection ends. Every read has a deadline, so a connection left open shows as a failed
/// expectation and not as a hang.
inline void ServeHeadExchange(const net::MemoryConnPtr& conn, const std::string& requestLine,
                              const std::string& answer) {
    conn->SetDeadline(net::DeadlineIn(std::chrono::seconds(10)));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (conn->Read(&c, 1).err) {
            return;
        }
        head += c;
    }
    EXPECT_EQ(head.substr(0, head.find("\r\n")), requestLine);
    if (net::WriteAll(*conn, answer).err) {
        return;
    }
    for (;;) {
        auto r = conn->Read(&c, 1);
        if (r.err) {
            EXPECT_FALSE(net::IsTimeout(r.err)) << "the connection was left open";
            return;
        }
    }
}

/// A sweep over a head exchange (an HTTP/1.1 request, and its answer head with bytes behind it) run by
/// `exchange` over our end of a memory pair, against `serve` on the other end: every read and write fails once in
/// turn, with whole reads and with one-byte reads (which put each byte of the answer at a failure point of its
/// own). `exchange(ours)` returns a base::Result; a failed one must name the injected fault and must have closed
/// the connection itself, so that the peer's side ends without help. A successful one is handed to
/// `onSuccess`, with the fault moved out of the way, to check what follows the head and close what it got.
template <typename Exchange, typename OnSuccess>
void SweepHeadExchangeFaults(const std::function<void(const net::MemoryConnPtr&)>& serve, Exchange exchange,
                             OnSuccess onSuccess) {
    for (bool oneByte : {false, true}) {
        for (FaultOp op : {FaultOp::Read, FaultOp::Write}) {
            const std::string where = std::string(FaultOpName(op)) + (oneByte ? " one-byte reads" : "");
            int hit = SweepFailurePoints([&](int n) {
                SCOPED_TRACE(where + " #" + std::to_string(n));
                auto [ours, theirs] = net::NewMemoryConnPair();
                ours->SetOneByteReads(oneByte);
                InjectFault(*ours, op, n);
                base::WaitGroup peerSide;
                base::Go(peerSide, [&serve, peer = theirs] { serve(peer); });
                auto result = exchange(ours);
                const bool reached = FaultReached(*ours, op, n);
                if (reached) {
                    EXPECT_FALSE(result.ok());
                    if (!result.ok()) {
                        EXPECT_NE(result.error().Text().find("injected fault"), std::string::npos)
                            << result.error().Text();
                    }
                } else {
                    EXPECT_TRUE(result.ok()) << result.error().Text();
                    if (result.ok()) {
                        ours->FailNthRead(1 << 30);  // the fault lies beyond the exchange: out of the way
                        onSuccess(*result);
                    }
                }
                peerSide.Wait();
                ours->Close();
                return reached;
            });
            EXPECT_GT(hit, 0) << where;
        }
    }
}

}  // namespace kelvane::testing
