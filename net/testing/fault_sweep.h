#pragma once

#include <gtest/gtest.h>

#include <functional>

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

}  // namespace kelvane::testing
