#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "base/error.h"
#include "net/conn.h"

namespace kelvane::net {

struct MemoryPipeState;

/// One end of an in-memory connection pair, for tests. Behaves as a TCP connection would: deadlines,
/// `Close` waking blocked operations, end of stream after the peer closed, a failed write ("broken pipe")
/// once the peer is gone. Faults can be injected to reach every failure point of the code above it.
class MemoryConn : public Conn {
  public:
    MemoryConn(std::shared_ptr<MemoryPipeState> state, int side);
    ~MemoryConn() override;

    IoResult Read(char* buf, std::size_t len) override;
    IoResult Write(const char* buf, std::size_t len) override;
    base::Error Close() override;
    base::Error SetDeadline(Deadline t) override;
    base::Error SetReadDeadline(Deadline t) override;
    base::Error SetWriteDeadline(Deadline t) override;
    [[nodiscard]] Addr LocalAddr() const override;
    [[nodiscard]] Addr RemoteAddr() const override;

    /// Ends this side's sending direction: the peer reads the buffered bytes, then end of stream.
    base::Error CloseWrite() override;

    /// Fault injection. n counts from now: 1 is the next call. The default error reads like a reset
    /// connection ("read memory ...: read: connection reset by peer").
    void FailNthRead(int n, base::Error err = {});
    void FailNthWrite(int n, base::Error err = {});
    /// Every read returns at most one byte.
    void SetOneByteReads(bool on);
    /// Closes the other end as if its owner had: reads here drain what is buffered and then see
    /// end of stream; writes fail.
    void CloseRemote();

    /// Reads and writes made on this end so far.
    [[nodiscard]] int Reads() const;
    [[nodiscard]] int Writes() const;

  private:
    std::shared_ptr<MemoryPipeState> st_;
    int side_;
};
using MemoryConnPtr = std::shared_ptr<MemoryConn>;

struct MemoryConnOptions {
    /// Bytes buffered per direction before a write waits for the reader.
    std::size_t bufferSize = 64 * 1024;
};

/// Two connected ends.
std::pair<MemoryConnPtr, MemoryConnPtr> NewMemoryConnPair(MemoryConnOptions opts = {});

}  // namespace kelvane::net
